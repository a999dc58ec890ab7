/*
 * Pins how a threat broadcast is created, aged, relayed, signed and carried through its dictionary
 * form. Time comes from a ManualClock handed to the calls that need it, so the tests can stand
 * exactly on an expiry boundary. Many cases start from record_at, change a field or two, and then
 * look at the record, its signing text or its signature. The dictionary tests also send records
 * through JSON text and back, because a signature verifies only over the same characters that the
 * sender signed.
 */
#include "hive_wire/threat_broadcast.hpp"

#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "common/regex.hpp"
#include "hive_common/colony_record.hpp"

namespace oxlan::hive_wire {
namespace {

constexpr double kNow = 1700000000.0;

// Sets the id and the time explicitly, so a test can foresee the signing text: record_at(1e16)
// signs as "m1:n1:h1:1e+16". The fields not set here keep their defaults, which the expiry and hop
// tests lean on: 72 hours to live and five hops.
ThreatBroadcast record_at(double timestamp, std::string message_id = "m1") {
  ThreatBroadcast record;
  record.message_id = std::move(message_id);
  record.source_node_id = "n1";
  record.threat_hash = "h1";
  record.timestamp = timestamp;
  return record;
}

TEST(ThreatBroadcast, ConstructionFillsIdAndTimeOnlyWhenUnset) {
  const common::ManualClock clock(kNow);
  const ThreatBroadcast a = ThreatBroadcast::create({}, clock);
  ThreatBroadcast b = ThreatBroadcast::create({}, clock);
  // Eight hex digits, a hyphen and three more make twelve characters, the length that the sparse
  // dictionary test expects of a filled-in id.
  EXPECT_TRUE(common::Regex::must("[0-9a-f]{8}-[0-9a-f]{3}").fullmatch(a.message_id).has_value());
  EXPECT_NE(a.message_id, b.message_id);
  EXPECT_EQ(a.timestamp, kNow);
  EXPECT_TRUE(a.feature_vector.empty());
  EXPECT_EQ(a.hop_count, 0);
  EXPECT_EQ(a.max_hops, 5);
  EXPECT_EQ(a.ttl_hours, 72.0);
  // Growing one vector after both records exist shows that they share no storage.
  b.feature_vector.push_back(1.0);
  EXPECT_TRUE(a.feature_vector.empty());

  // A negative time counts as set, so the filling must not treat everything below zero as missing.
  const ThreatBroadcast kept = ThreatBroadcast::create(record_at(-5.0, "given"), clock);
  EXPECT_EQ(kept.message_id, "given");
  EXPECT_EQ(kept.timestamp, -5.0);
}

TEST(ThreatBroadcast, ExpiryAndHopLimit) {
  common::ManualClock clock(kNow);
  // The age is 72 * 3600 = 259200 seconds, equal to the limit. Expiry needs an age strictly above
  // it, so the record still lives here and is expired one second later, at 259201.
  ThreatBroadcast record = record_at(kNow - 72 * 3600.0);
  EXPECT_FALSE(record.is_expired(clock));  // exactly ttl_hours old
  EXPECT_TRUE(record.can_relay(clock));
  clock.advance(1.0);
  EXPECT_TRUE(record.is_expired(clock));
  EXPECT_FALSE(record.can_relay(clock));

  record = record_at(kNow + 3600.0);  // from the future: never expired
  EXPECT_FALSE(record.is_expired(clock));
  // With no time to live the same strict comparison applies: an age of 0 is not above 0, so the
  // record lasts for its own instant and is gone a millisecond later.
  record.ttl_hours = 0.0;
  record.timestamp = clock.now();
  EXPECT_FALSE(record.is_expired(clock));
  clock.advance(0.001);
  EXPECT_TRUE(record.is_expired(clock));

  // A fresh timestamp keeps expiry out of the answer, so only the hop count decides: 4 of 5 may
  // still go on, 5 of 5 may not.
  record = record_at(clock.now());
  record.hop_count = 4;
  EXPECT_TRUE(record.can_relay(clock));
  record.hop_count = 5;
  EXPECT_FALSE(record.can_relay(clock));
}

TEST(ThreatBroadcast, RelayCopiesOneHopFurtherAndStillVerifies) {
  const common::ManualClock clock(kNow);
  ThreatBroadcast record = record_at(kNow - 10.0);
  // The count already stands at the default limit, yet relay makes a copy with 6. It does not
  // apply the limit itself, so a caller that wants it kept has to ask can_relay first.
  record.hop_count = 5;
  record.feature_vector = {0.5};
  record.sign("colony_secret");
  ThreatBroadcast copy = record.relay(clock);
  EXPECT_EQ(copy.hop_count, 6);
  EXPECT_EQ(record.hop_count, 5);
  EXPECT_EQ(copy.message_id, record.message_id);
  EXPECT_EQ(copy.timestamp, record.timestamp);
  EXPECT_EQ(copy.signature, record.signature);
  EXPECT_TRUE(copy.verify("colony_secret"));
  copy.feature_vector.push_back(1.0);
  EXPECT_EQ(record.feature_vector.size(), 1u);

  // A copy is never left without an id: an empty one is filled, as it is on creation.
  record.message_id.clear();
  EXPECT_FALSE(record.relay(clock).message_id.empty());

  record.hop_count = std::numeric_limits<std::int64_t>::max();  // a peer's value cannot overflow
  // The count stays at the maximum, since adding one to the largest signed value would be
  // undefined behaviour.
  EXPECT_EQ(record.relay(clock).hop_count, std::numeric_limits<std::int64_t>::max());
}

TEST(ThreatBroadcast, SigningTextsAndDigestsByteForByte) {
  struct Case {
    ThreatBroadcast record;
    const char* text;
    const char* digest;  // HMAC-SHA256 under "colony_secret"
  };
  ThreatBroadcast whole = record_at(3600.0, "abc-123");
  whole.source_node_id = "node_x";
  whole.threat_hash = "deadbeef";
  // Equal to the record above as a number. Only the integer text differs, which turns "3600.0"
  // into "3600" in the signing text and so gives another digest.
  ThreatBroadcast integral = whole;
  integral.timestamp_integer_text = "3600";
  // Fixed digests make any change to field order, separator or number format fail here. The times
  // cover a whole number that keeps its ".0", a fraction, and large and small values written with
  // an exponent.
  const Case cases[] = {
      {whole, "abc-123:node_x:deadbeef:3600.0", "ad026b592386e6cf62f5bc866b92e7c20d92e0cbb4039d0046d37ef5d969384d"},
      {integral, "abc-123:node_x:deadbeef:3600", "336495d92b7c36cf00b59acb6a82db77862e42c9992f4655fb3c44d954353bed"},
      {record_at(1700000000.25), "m1:n1:h1:1700000000.25",
       "48f81eb6ef1c485d83d9a7278bcdf99de82283cecc45456dceb7a76d2e4b3f31"},
      {record_at(1e16), "m1:n1:h1:1e+16", "fe267a378b3052fee09aae2f504733c9790fd17a170320bb835ee33060f44ef3"},
      {record_at(2.5e-05), "m1:n1:h1:2.5e-05", "6e096bd676956c5c749e316fe84de87ac663c437c5d8b3b10a55b995cedef43c"},
  };
  // Taken by value because sign stores the signature in the record, and the table is const.
  for (Case c : cases) {
    EXPECT_EQ(c.record.signing_text(), c.text);
    EXPECT_EQ(c.record.sign("colony_secret"), c.digest) << c.text;
    EXPECT_EQ(c.record.signature, c.digest);
    EXPECT_TRUE(c.record.verify("colony_secret"));
  }
  ThreatBroadcast unkeyed = record_at(1700000000.25);
  EXPECT_EQ(unkeyed.sign(""), "07b17b33c1b95f5e3ea71b8d5333e4891760d783ab5d636b9074d0c65e0e2fee");
  EXPECT_TRUE(unkeyed.verify(""));
}

TEST(ThreatBroadcast, OnlyTheFourIdentifyingFieldsAreSigned) {
  ThreatBroadcast record = record_at(kNow);
  EXPECT_FALSE(record.verify("key"));  // unsigned
  const std::string first = record.sign("key");
  EXPECT_EQ(record.sign("key"), first);
  record.threat_label = "changed";
  record.severity = 0.9;
  record.feature_vector = {1.0};
  // The hop count has to stay outside the signed text, as relay raises it and keeps the original
  // signature.
  record.hop_count = 3;
  EXPECT_TRUE(record.verify("key"));
  EXPECT_FALSE(record.verify("other key"));
  // A prepared HmacSha256 object is accepted in place of the key text and must give the same
  // verdict.
  EXPECT_TRUE(record.verify(common::HmacSha256("key")));
  // The unary plus turns each captureless lambda into a plain function pointer. Without it every
  // lambda has its own type and the braced list has no common element type. The last change picks
  // a letter that differs from the present one, so the signature really is altered.
  for (const auto change :
       {+[](ThreatBroadcast& r) { r.timestamp += 1; }, +[](ThreatBroadcast& r) { r.threat_hash = "h2"; },
        +[](ThreatBroadcast& r) { r.signature[0] = r.signature[0] == 'a' ? 'b' : 'a'; }}) {
    ThreatBroadcast changed = record;
    change(changed);
    EXPECT_FALSE(changed.verify("key"));
  }
}

TEST(ThreatBroadcast, DictionaryFormRoundTripsAndReadsOnlyFields) {
  const common::ManualClock clock(kNow);
  ThreatBroadcast record = record_at(kNow - 1.5);
  record.threat_label = "Label \u00e9";
  record.severity = 1.0;
  record.feature_vector = {0.25, 1.0};
  record.ttl_hours = 72.0;
  record.sign("k");
  Json dict = record.to_dict();
  // Comparing the whole text pins the member order, the spacing, the escaping of non-ASCII
  // letters, and that whole doubles such as 1.0 and 72.0 keep their fraction.
  EXPECT_EQ(common::dumps(dict),
            "{\"message_id\": \"m1\", \"source_node_id\": \"n1\", \"timestamp\": 1699999998.5, \"threat_hash\": "
            "\"h1\", \"threat_label\": \"Label \\u00e9\", \"threat_type\": \"\", \"severity\": 1.0, "
            "\"feature_vector\": [0.25, 1.0], \"kill_reason\": \"\", \"signature\": \"" +
                record.signature + "\", \"hop_count\": 0, \"max_hops\": 5, \"ttl_hours\": 72.0}");
  const auto back = ThreatBroadcast::from_dict(dict, clock);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, record);
  dict["feature_vector"].push_back(9.0);
  EXPECT_EQ(back->feature_vector.size(), 2u);

  // A peer's integer timestamp keeps its form, so its signature still verifies here.
  ThreatBroadcast integral = record_at(3600.0);
  integral.timestamp_integer_text = "3600";
  integral.sign("k");
  const auto parsed = ThreatBroadcast::from_dict(*common::parse_json(common::dumps(integral.to_dict())), clock);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->timestamp_integer_text, "3600");
  EXPECT_TRUE(parsed->verify("k"));

  // A null id is treated like a missing one and filled, the missing time comes from the clock, and
  // the unknown member is ignored.
  const auto sparse =
      ThreatBroadcast::from_dict(Json{{"threat_hash", "x"}, {"unknown", 1}, {"message_id", nullptr}}, clock);
  ASSERT_TRUE(sparse.ok());
  EXPECT_EQ(sparse->threat_hash, "x");
  EXPECT_EQ(sparse->message_id.size(), 12u);
  EXPECT_EQ(sparse->timestamp, kNow);
  EXPECT_EQ(sparse->max_hops, 5);
}

// A peer's integer timestamp reaches the signing text and the dictionary form digit for digit,
// also where no double holds it; a floating-point one keeps its own shortest form.
TEST(ThreatBroadcast, IntegerTimestampsKeepEveryDigit) {
  const common::ManualClock clock(kNow);
  struct Case {
    const char* written;  // the timestamp as the peer wrote it
    const char* signed_as;
  };
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, and the
  // twenty-one digit values exceed 64 bits. "1e20" is a floating-point spelling, so it is signed
  // in its shortest form, "1e+20", and not as digits.
  for (const Case c :
       {Case{"9007199254740993", "9007199254740993"}, Case{"100000000000000000000", "100000000000000000000"},
        Case{"-100000000000000000000", "-100000000000000000000"}, Case{"18446744073709551615", "18446744073709551615"},
        Case{"1700000000", "1700000000"}, Case{"1e20", "1e+20"}, Case{"1700000000.5", "1700000000.5"}}) {
    const std::string frame = std::string("{\"message_id\": \"m1\", \"source_node_id\": \"n1\", \"timestamp\": ") +
                              c.written + ", \"threat_hash\": \"h1\"}";
    const auto data = hive_common::colony_record::parse_text(frame);
    ASSERT_TRUE(data.ok()) << data.error();
    auto record = ThreatBroadcast::from_dict(*data, clock);
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_EQ(record->signing_text(), std::string("m1:n1:h1:") + c.signed_as);
    EXPECT_EQ(record->sign("k"), common::HmacSha256("k").hex(std::string("m1:n1:h1:") + c.signed_as));

    const std::string written = common::dumps(record->to_dict());
    EXPECT_NE(written.find(std::string("\"timestamp\": ") + c.signed_as + ","), std::string::npos) << written;
    const auto again = ThreatBroadcast::from_dict(*hive_common::colony_record::parse_text(written), clock);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->verify("k")) << c.written;
    EXPECT_EQ(*again, *record);
  }

  // Setting the timestamp drops the digits of the one it replaces.
  auto record =
      ThreatBroadcast::from_dict(*hive_common::colony_record::parse_text("{\"timestamp\": 9007199254740993}"), clock);
  ASSERT_TRUE(record.ok());
  // A plain assignment is enough, with timestamp_integer_text left alone; the signing text and the
  // dictionary must both follow the new value.
  record->timestamp = 1700000000.0;
  EXPECT_TRUE(record->signing_text().ends_with(":1700000000.0"));
  EXPECT_EQ(record->to_dict()["timestamp"], 1700000000.0);
}

TEST(ThreatBroadcast, FromDictRefusesWrongTypes) {
  const common::ManualClock clock(kNow);
  // The large hop count is a valid unsigned number but does not fit the signed 64-bit field, and a
  // boolean does not pass as a number.
  for (const Json& bad : {Json::array(), Json(nullptr), Json{{"timestamp", "now"}}, Json{{"hop_count", 1.5}},
                          Json{{"hop_count", 18446744073709551615ULL}}, Json{{"severity", true}},
                          Json{{"feature_vector", {1, "x"}}}, Json{{"signature", 5}}}) {
    const auto result = ThreatBroadcast::from_dict(bad, clock);
    EXPECT_FALSE(result.ok()) << common::dumps(bad);
  }
}

}  // namespace
}  // namespace oxlan::hive_wire
