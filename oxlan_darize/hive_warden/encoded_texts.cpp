/*
 * Holds the fixed texts of hive_warden as base64 and decodes them together into one table. The
 * first call of texts() fills the table through decode_all, and later calls return a reference to
 * the same constant object. Callers may therefore keep references to its fields while the program
 * runs.
 */
#include "hive_warden/encoded_texts.hpp"

#include "common/crypto.hpp"

namespace oxlan::hive_warden {

namespace {

std::string decode(const char* encoded) {
  return common::base64_must_decode(encoded);
}

WardenTexts decode_all() {
  // Fields are filled by name, so one added to WardenTexts without a line here compiles and stays
  // at its default value.
  WardenTexts t;
  // The demonstration compares some of these type names with the detected type by exact text, so
  // case and underscores count.
  t.browser_web_browsing = decode("YnJvd3Nlcl93ZWJfYnJvd3Npbmc=");
  t.browser_screenshot_only = decode("YnJvd3Nlcl9zY3JlZW5zaG90X29ubHk=");
  t.browser_form_interaction = decode("YnJvd3Nlcl9mb3JtX2ludGVyYWN0aW9u");
  t.api_interaction = decode("YXBpX2ludGVyYWN0aW9u");
  t.web_scrape = decode("d2ViX3NjcmFwZQ==");
  t.file_analysis = decode("ZmlsZV9hbmFseXNpcw==");
  t.code_execution = decode("Y29kZV9leGVjdXRpb24=");
  t.playwright = decode("cGxheXdyaWdodA==");
  t.selenium = decode("c2VsZW5pdW0=");
  t.puppeteer = decode("cHVwcGV0ZWVy");
  t.screenshot = decode("c2NyZWVuc2hvdA==");

  t.logger_name = decode("b3hsYW4ubWFuYWdlcg==");
  t.label_rule_forge = decode("UnVsZSBGb3JnZQ==");
  t.label_gate_probe = decode("R2F0ZS1Qcm9iZQ==");
  t.label_threat_db = decode("VGhyZWF0IERC");
  t.label_quarantine = decode("UXVhcmFudGluZQ==");
  t.label_hive_wire = decode("SGl2ZSBXaXJl");
  t.label_oddity_watch = decode("T2RkaXR5IFdhdGNo");

  // Two of these repeat a label above and the threat database one differs from its label, so
  // neither group can stand in for the other.
  t.degraded_gate_probe = decode("R2F0ZS1Qcm9iZQ==");
  t.degraded_threat_db = decode("VGhyZWF0IFBhdHRlcm4gREI=");
  t.degraded_rule_forge = decode("UnVsZSBGb3JnZQ==");
  t.degraded_colony = decode("Q29sb255IE5ldHdvcms=");
  t.warning_gate_probe = decode(
      "W1dBUk5JTkddIEdhdGUtUHJvYmUgZW5jb3VudGVyZWQgYW4gZXJyb3IuIENvbnRpbnVpbmcgd2l0aCByZWR1Y2VkIHByb3RlY3Rpb24u");
  // The compiler joins the two literals before decoding; the split may fall anywhere, but no blank
  // or padding may be added at it.
  t.warning_threat_db = decode(
      "W1dBUk5JTkddIFRocmVhdCBwYXR0ZXJuIG1hdGNoaW5nIGVuY291bnRlcmVkIGFuIGVycm9yLiBDb250aW51aW5nIHdpdGggZ2F0ZS1wcm9iZSBy"
      "ZXN1bHRzIG9ubHku");
  t.warning_rule_forge = decode("W1dBUk5JTkddIFJ1bGUgRm9yZ2UgZW5jb3VudGVyZWQgYW4gZXJyb3IuIFVzaW5nIGRlZmF1bHQtZGVueS4=");

  t.runtime_kill = decode("cnVudGltZV9raWxs");
  t.key_total_tasks = decode("dG90YWxfdGFza3M=");
  t.key_total_safe = decode("dG90YWxfc2FmZQ==");
  t.key_total_blocked = decode("dG90YWxfYmxvY2tlZA==");
  t.key_total_killed = decode("dG90YWxfa2lsbGVk");
  t.key_active_policies = decode("YWN0aXZlX3BvbGljaWVz");
  t.key_threat_signatures = decode("dGhyZWF0X3NpZ25hdHVyZXM=");
  t.key_quarantine_active = decode("cXVhcmFudGluZV9hY3RpdmU=");
  t.key_components = decode("Y29tcG9uZW50cw==");
  t.key_anomaly_detection = decode("YW5vbWFseV9kZXRlY3Rpb24=");
  t.key_rule_forge = decode("cnVsZV9mb3JnZQ==");
  t.key_gate_probe = decode("Z2F0ZV9wcm9iZQ==");
  t.key_threat_db = decode("dGhyZWF0X2Ri");
  t.key_quarantine = decode("cXVhcmFudGluZQ==");
  t.key_hive_wire = decode("aGl2ZV93aXJl");
  t.key_oddity_watch = decode("b2RkaXR5X3dhdGNo");
  t.key_total_signatures = decode("dG90YWxfc2lnbmF0dXJlcw==");
  t.key_active_quarantines = decode("YWN0aXZlX3F1YXJhbnRpbmVz");
  return t;
}

}  // namespace

const WardenTexts& texts() {
  // Decoding waits for the first call, so static initialisers in other source files can use the
  // table whatever their order. The language runs this initialisation once even when several
  // threads arrive together, and tries it again on the next call if it throws.
  static const WardenTexts decoded = decode_all();
  return decoded;
}

}  // namespace oxlan::hive_warden
