#pragma once
// Comma-separated values as PowerShell's ConvertTo-Csv writes them: a field in double quotes
// may hold commas, line breaks and doubled quotes, so no value can pose as another row.

#include <string>
#include <string_view>
#include <vector>

namespace oxlan::sensor {

using CsvRow = std::vector<std::string>;

// Every record of the text; blank lines between records give no record.
std::vector<CsvRow> read_csv(std::string_view text);

}  // namespace oxlan::sensor
