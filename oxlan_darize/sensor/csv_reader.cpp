/*
 * Parses CSV text in one pass, with a flag telling whether commas and line breaks are data or
 * separators.
 */
#include "sensor/csv_reader.hpp"

namespace oxlan::sensor {

std::vector<CsvRow> read_csv(std::string_view text) {
  std::vector<CsvRow> rows;
  CsvRow row;
  std::string field;
  bool quoted = false;       // inside a quoted field
  bool row_started = false;  // the current record has at least one character
  // The flag, not the field's content, decides: a line holding only "" gives one empty field,
  // while the "\n" of "\r\n" finds nothing started and adds no row.
  const auto end_row = [&] {
    if (row_started) {
      row.push_back(std::move(field));
      rows.push_back(std::move(row));
    }
    row = CsvRow();
    field.clear();
    row_started = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field.push_back(c);
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      row_started = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      row_started = true;
    } else if (c == '\n' || c == '\r') {
      end_row();
    } else {
      field.push_back(c);
      row_started = true;
    }
  }
  // Stores a last record that has no line break after it.
  end_row();
  return rows;
}

}  // namespace oxlan::sensor
