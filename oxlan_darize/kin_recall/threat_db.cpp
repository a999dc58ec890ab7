#include "kin_recall/threat_db.hpp"

#include "common/paths.hpp"

namespace oxlan::kin_recall {

struct ThreatPatternDatabase::Caches {};

const std::filesystem::path& default_db_path() {
  return common::oxlan_threat_db();
}

ThreatPatternDatabase::ThreatPatternDatabase() : ThreatPatternDatabase(std::filesystem::path{}) {}
ThreatPatternDatabase::ThreatPatternDatabase(std::filesystem::path db_path, double match_threshold)
    : db_path_(db_path.empty() ? default_db_path() : std::move(db_path)),
      match_threshold_(match_threshold == 0.0 ? DEFAULT_MATCH_THRESHOLD : match_threshold),
      logger_(&common::Logger::get("oxlan.threats")) {}
ThreatPatternDatabase::ThreatPatternDatabase(ThreatPatternDatabase&&) noexcept = default;
ThreatPatternDatabase& ThreatPatternDatabase::operator=(ThreatPatternDatabase&&) noexcept = default;
ThreatPatternDatabase::~ThreatPatternDatabase() = default;

bool ThreatPatternDatabase::add_signature(ThreatSignature&) {
  return false;
}
bool ThreatPatternDatabase::add_signature(ThreatSignature&& s) {
  return add_signature(s);
}
std::optional<std::string> ThreatPatternDatabase::check_hash(std::string_view) {
  return std::nullopt;
}
std::optional<std::string> ThreatPatternDatabase::check_content(std::string_view) {
  return std::nullopt;
}
std::optional<ThreatMatch> ThreatPatternDatabase::check_vector(std::span<const double>) {
  return std::nullopt;
}
std::optional<ThreatMatch> ThreatPatternDatabase::check_file(const std::filesystem::path&) {
  return std::nullopt;
}
std::vector<Json> ThreatPatternDatabase::get_recent_threats(std::int64_t) const {
  return {};
}
bool ThreatPatternDatabase::is_seeded() const {
  return true;
}
std::size_t ThreatPatternDatabase::merge(const std::vector<Json>&, std::string*) {
  return 0;
}
Json ThreatPatternDatabase::get_stats() const {
  return Json::object();
}
const ThreatSignature* ThreatPatternDatabase::find(std::string_view) const {
  return nullptr;
}

}  // namespace oxlan::kin_recall
