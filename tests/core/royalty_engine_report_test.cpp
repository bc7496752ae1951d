#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/royalty_engine.h"

namespace quorvex::core {
namespace {

using nlohmann::json;

constexpr const char* kNotice =
    "Amazon\u2019s complete qualification rules are not known here. Estimates evaluate only the "
    "thresholds you configure and do not predict or guarantee qualification.";

std::string report_text(const std::string& facts, const std::string& settings, const char* as_of) {
  CoreResult<std::string> result = build_royalty_group_intelligence_json(facts, settings, as_of);
  EXPECT_TRUE(result.ok()) << result.error().reason;
  return result.ok() ? result.value() : std::string();
}

json report(const std::string& facts, const std::string& settings, const char* as_of) {
  return json::parse(report_text(facts, settings, as_of));
}

std::string fail(const std::string& facts, const std::string& settings) {
  CoreResult<std::string> result = build_royalty_group_intelligence_json(facts, settings, "2024-05-31");
  EXPECT_FALSE(result.ok());
  if (result.ok()) return {};
  EXPECT_EQ(result.error().status, "GenericFailure");
  return result.error().reason;
}

const std::string kNoRules =
    R"({"qualifyingPeriodDays":30,"includeUnknownInNonOrganic":false,"rules":[]})";

// The report's text up to "current", for kNoRules and the given period.
std::string head_of_report(const std::string& start, const std::string& end) {
  return std::string(R"({"assumptions":{"notice":")") + kNotice +
         R"(","configuredOnly":true,"qualifyingPeriodDays":30,"periodStart":")" + start +
         R"(","periodEnd":")" + end + R"(","includeUnknownInNonOrganic":false},)"
         R"("settings":{"qualifyingPeriodDays":30,"includeUnknownInNonOrganic":false,"rules":[]},)";
}

TEST(RoyaltyReportTest, NoticeIsTheFixedText) {
  EXPECT_EQ(kRoyaltyGroupNotice, kNotice);
  EXPECT_EQ(kRoyaltyGroupNotice.size(), 159u);
}

TEST(RoyaltyReportTest, EmptyFactsGiveTheEmptyReport) {
  EXPECT_EQ(report_text("[]", kNoRules, "2024-05-31"),
            head_of_report("2024-05-02", "2024-05-31") +
                R"("current":{"reportedGroup":null,"reportedGroupHistory":[],"period":{"start":"2024-05-02",)"
                R"("end":"2024-05-31","totalUnits":0.0,"organicUnits":0.0,"attributedAdUnits":0.0,)"
                R"("attributedExternalUnits":0.0,"unknownAttributionUnits":0.0,"nonOrganicUnits":0.0,)"
                R"("nonOrganicShare":null,"totalRoyalty":null,"royaltyPerUnit":null}},)"
                R"("nextThreshold":{"group":null,"configured":false,"distance":null,"exactCopy":null,)"
                R"("unconfiguredFields":[]},"history":[]})");
}

TEST(RoyaltyReportTest, TwoDaysOfSalesAndAdsWrittenInFull) {
  const std::string facts = R"([
    {"importType":"sales","payload":{"marketplace":"US","date":"2024-05-01","asin":"B0A","units":10,"source":"organic","royalty":20}},
    {"importType":"adsCampaigns","payload":{"marketplace":"US","date":"2024-05-01","asin":"B0A","units":4,"spend":6.5}},
    {"importType":"sales","payload":{"marketplace":"US","date":"2024-05-02","asin":"B0A","units":5,"royalty":10}},
    {"importType":"sales","payload":{"marketplace":"US","date":"2024-03-01","asin":"B0A","units":99,"royalty":99}}
  ])";
  EXPECT_EQ(report_text(facts, kNoRules, "2024-05-02"),
            head_of_report("2024-04-03", "2024-05-02") +
                R"("current":{"reportedGroup":null,"reportedGroupHistory":[],"period":{"start":"2024-04-03",)"
                R"("end":"2024-05-02","totalUnits":15.0,"organicUnits":6.0,"attributedAdUnits":4.0,)"
                R"("attributedExternalUnits":0.0,"unknownAttributionUnits":5.0,"nonOrganicUnits":4.0,)"
                R"("nonOrganicShare":0.26666666666666666,"totalRoyalty":30.0,"royaltyPerUnit":2.0}},)"
                R"("nextThreshold":{"group":null,"configured":false,"distance":null,"exactCopy":null,)"
                R"("unconfiguredFields":[]},"history":[)"
                R"({"date":"2024-05-01","group":null,"adSpend":6.5,"hasAds":true,"hasRoyalty":true,)"
                R"("nonOrganicShare":0.4,"royalties":20.0,"netEarnings":13.5},)"
                R"({"date":"2024-05-02","group":null,"adSpend":0.0,"hasAds":false,"hasRoyalty":true,)"
                R"("nonOrganicShare":0.26666666666666666,"royalties":10.0,"netEarnings":null}]})");
}

TEST(RoyaltyReportTest, OnlyUsFactsOfTheFiveTypesThatAreNotUndoneCount) {
  const std::string facts = R"([
    {"importType":"sales","payload":{"marketplace":" us ","date":"2024-05-10","asin":"A","units":1}},
    {"importType":"sales","payload":{"marketplace":"UK","date":"2024-05-10","asin":"B","units":10}},
    {"importType":"sales","payload":{"date":"2024-05-10","asin":"C","units":100}},
    {"importType":"products","payload":{"marketplace":"US","date":"2024-05-10","asin":"D","units":1000}},
    {"importType":"sales","payload":{"marketplace":"US","date":"2024-05-10","asin":"E","units":2},"undone":true},
    {"importType":"sales","payload":{"marketplace":"US","date":"2024-05-10","asin":"F","units":4},"undone":1},
    {"importType":"sales","payload":{"marketplace":"US","date":"2024-05-10","asin":"G","units":8},"undone":-2},
    {"importType":"sales","payload":{"marketplace":"US","date":"2024-05-10","asin":"H","units":16},"undone":1.0},
    {"importType":"sales","payload":{"marketplace":"US","date":"2024-05-10","asin":"I","units":32},"undone":"true"},
    {"importType":"sales","payload":{"marketplace":"US","date":"2024-05-10","asin":"J","units":64},"undone":0},
    {"importType":"sales","payload":{"marketplace":"US","asin":"K","units":128},"recordedAt":"2024-05-11T00:00:00Z"}
  ])";
  const json r = report(facts, kNoRules, "2024-05-31");
  EXPECT_EQ(r["current"]["period"]["totalUnits"], 1.0 + 16 + 32 + 64 + 128);
}

TEST(RoyaltyReportTest, NextThresholdAndReportedGroup) {
  // 60 units in the period, 10 of them non-organic; the seller's reports
  // name group "a" (matched to rule "A" ignoring case).
  const std::string facts = R"([
    {"importType":"royalties","payload":{"marketplace":"US","date":"2024-05-10","asin":"X","units":50,"source":"organic","group":"a","royalty":100}},
    {"importType":"sales","payload":{"marketplace":"US","date":"2024-05-11","asin":"Y","units":10,"source":"sponsored"}}
  ])";
  const char* rules_ab =
      R"({"qualifyingPeriodDays":30,"includeUnknownInNonOrganic":false,"rules":[
        {"name":"A","minimumTotalUnits":50},
        {"name":"B","minimumTotalUnits":100,"minimumNonOrganicShare":0.3}]})";
  const json r = report(facts, rules_ab, "2024-05-31");
  EXPECT_EQ(r["current"]["reportedGroup"], "a");
  EXPECT_EQ(r["nextThreshold"], json::parse(R"({"group":"B","configured":true,"distance":40.0,
      "exactCopy":"Based on your configured assumptions, you are approximately 40 units from the next threshold.",
      "unconfiguredFields":["minimumNonOrganicUnits"]})"));
  EXPECT_EQ(r["settings"]["rules"][0],
            json::parse(R"({"name":"A","minimumTotalUnits":50.0,"minimumNonOrganicUnits":null,
                            "minimumNonOrganicShare":null,"royaltyPerUnit":null})"));

  struct Case {
    const char* rules;
    const char* next_threshold;
  };
  const Case cases[] = {
      // The non-organic part (72.5 - 10) beats the share part (40), and a
      // fractional distance is written as it is.
      {R"([{"name":"a"},{"name":"B","minimumNonOrganicUnits":72.5,"minimumNonOrganicShare":0.5}])",
       R"({"group":"B","configured":true,"distance":62.5,
           "exactCopy":"Based on your configured assumptions, you are approximately 62.5 units from the next threshold.",
           "unconfiguredFields":["minimumTotalUnits"]})"},
      // Reported group is the last rule: nothing next.
      {R"([{"name":"Z"},{"name":"A","minimumTotalUnits":1}])",
       R"({"group":null,"configured":false,"distance":null,"exactCopy":null,"unconfiguredFields":[]})"},
      // No rule matches the reported group.
      {R"([{"name":"Q"},{"name":"R","minimumTotalUnits":1}])",
       R"({"group":null,"configured":false,"distance":null,"exactCopy":null,"unconfiguredFields":[]})"},
      // A share of exactly 1 with organic units in the period is out of reach.
      {R"([{"name":"A"},{"name":"B","minimumNonOrganicShare":1}])",
       R"({"group":"B","configured":true,"distance":null,"exactCopy":null,
           "unconfiguredFields":["minimumTotalUnits","minimumNonOrganicUnits"]})"},
      // Nothing configured on the next rule.
      {R"([{"name":"A"},{"name":"B","royaltyPerUnit":2.5}])",
       R"({"group":"B","configured":false,"distance":null,"exactCopy":null,
           "unconfiguredFields":["minimumTotalUnits","minimumNonOrganicUnits","minimumNonOrganicShare"]})"},
      // Already past every threshold: distance 0.
      {R"([{"name":"A"},{"name":"B","minimumTotalUnits":10,"minimumNonOrganicUnits":5,"minimumNonOrganicShare":0.1}])",
       R"({"group":"B","configured":true,"distance":0.0,
           "exactCopy":"Based on your configured assumptions, you are approximately 0 units from the next threshold.",
           "unconfiguredFields":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    const std::string settings =
        std::string(R"({"qualifyingPeriodDays":30,"includeUnknownInNonOrganic":false,"rules":)") +
        c.rules + "}";
    EXPECT_EQ(report(facts, settings, "2024-05-31")["nextThreshold"], json::parse(c.next_threshold));
  }
}

TEST(RoyaltyReportTest, WithoutReportedGroupOnlyAnUnnamedRuleMatches) {
  const char* settings = R"({"qualifyingPeriodDays":30,"includeUnknownInNonOrganic":false,
      "rules":[{"name":""},{"name":"First","minimumTotalUnits":3}]})";
  const json r = report("[]", settings, "2024-05-31");
  EXPECT_EQ(r["current"]["reportedGroup"], nullptr);
  EXPECT_EQ(r["nextThreshold"]["group"], "First");
  EXPECT_EQ(r["nextThreshold"]["distance"], 3.0);
}

TEST(RoyaltyReportTest, HistoryTakesGroupsFromReportsAndOneSpendPerDay) {
  const std::string facts = R"([
    {"importType":"royalties","payload":{"marketplace":"US","date":"2024-05-02","asin":"A","units":1,"group":"Zeta"}},
    {"importType":"royalties","payload":{"marketplace":"US","date":"2024-05-02","asin":"B","units":1,"royaltyGroup":"Alpha"}},
    {"importType":"royalties","payload":{"marketplace":"US","date":"2024-01-01","asin":"C","units":1,"group":"Bronze"}},
    {"importType":"adsCampaigns","payload":{"marketplace":"US","date":"2024-04-30","spend":3}},
    {"importType":"adsCampaigns","payload":{"marketplace":"US","date":"2024-05-03","spend":10}},
    {"importType":"adsSearchTerms","payload":{"marketplace":"US","date":"2024-05-03","spend":7}},
    {"importType":"adsSearchTerms","payload":{"marketplace":"US","date":"2024-05-04","spend":"$7"}},
    {"importType":"returns","payload":{"marketplace":"US","date":"2024-05-05","units":1}}
  ])";
  const json r = report(
      facts, R"({"qualifyingPeriodDays":60,"includeUnknownInNonOrganic":false,"rules":[]})", "2024-05-31");
  // The latest date's greatest group name.
  EXPECT_EQ(r["current"]["reportedGroup"], "Zeta");
  EXPECT_EQ(r["current"]["reportedGroupHistory"].size(), 3u);

  const json& history = r["history"];
  ASSERT_EQ(history.size(), 4u);
  // Before the period, but reports of every date name the group.
  EXPECT_EQ(history[0]["date"], "2024-04-30");
  EXPECT_EQ(history[0]["group"], "Bronze");
  EXPECT_EQ(history[0]["adSpend"], 3.0);
  EXPECT_EQ(history[0]["royalties"], nullptr);
  EXPECT_EQ(history[0]["netEarnings"], nullptr);
  // The day's own last group ("Alpha") gives way to the reported one.
  EXPECT_EQ(history[1]["date"], "2024-05-02");
  EXPECT_EQ(history[1]["group"], "Zeta");
  EXPECT_EQ(history[1]["hasAds"], false);
  // Campaign and search-term spend of one day are not added together.
  EXPECT_EQ(history[2]["adSpend"], 10.0);
  EXPECT_EQ(history[2]["hasAds"], true);
  EXPECT_EQ(history[3]["adSpend"], 7.0);
  EXPECT_EQ(history[3]["group"], "Zeta");
}

TEST(RoyaltyReportTest, ReadingErrorsNameTheInputAndPosition) {
  EXPECT_EQ(fail(R"([{"payload":{}}])", kNoRules),
            "Invalid facts JSON: missing field `importType` at line 1 column 15");
  EXPECT_EQ(fail("{}", kNoRules),
            "Invalid facts JSON: invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(fail(R"([{"importType":"sales"}])", kNoRules),
            "Invalid facts JSON: missing field `payload` at line 1 column 23");
  EXPECT_EQ(fail(R"([["sales",{}]])", kNoRules),
            "Invalid facts JSON: invalid length 2, expected struct FactInput with 5 elements at line 1 column 13");
  EXPECT_EQ(fail(R"([{"importType":5,"payload":{}}])", kNoRules),
            "Invalid facts JSON: invalid type: integer `5`, expected a string at line 1 column 16");
  EXPECT_EQ(fail("[", "{"), "Invalid facts JSON: EOF while parsing a list at line 1 column 1");
  EXPECT_EQ(fail("[] x", kNoRules), "Invalid facts JSON: trailing characters at line 1 column 4");

  EXPECT_EQ(fail("[]", R"({"rules":[]})"),
            "Invalid settings JSON: missing field `qualifyingPeriodDays` at line 1 column 12");
  EXPECT_EQ(fail("[]", R"({"rules":[],"qualifyingPeriodDays":30})"),
            "Invalid settings JSON: missing field `includeUnknownInNonOrganic` at line 1 column 38");
  EXPECT_EQ(fail("[]", R"({"qualifyingPeriodDays":30.0,"includeUnknownInNonOrganic":false,"rules":[]})"),
            "Invalid settings JSON: invalid type: floating point `30.0`, expected i64 at line 1 column 28");
  EXPECT_EQ(fail("[]", R"({"qualifyingPeriodDays":"30","includeUnknownInNonOrganic":false,"rules":[]})"),
            "Invalid settings JSON: invalid type: string \"30\", expected i64 at line 1 column 28");
  EXPECT_EQ(fail("[]", R"({"qualifyingPeriodDays":1,"qualifyingPeriodDays":2})"),
            "Invalid settings JSON: duplicate field `qualifyingPeriodDays` at line 1 column 48");
  EXPECT_EQ(fail("[]", R"({"qualifyingPeriodDays":1,"includeUnknownInNonOrganic":false,"rules":[{"name":"A","minimumTotalUnits":"5"}]})"),
            "Invalid settings JSON: invalid type: string \"5\", expected f64 at line 1 column 105");
  EXPECT_EQ(fail("[]", "[]"),
            "Invalid settings JSON: invalid length 0, expected struct RoyaltyGroupSettings with 3 elements at line 1 column 2");
  EXPECT_EQ(fail("[]", "5"),
            "Invalid settings JSON: invalid type: integer `5`, expected struct RoyaltyGroupSettings at line 1 column 1");
}

TEST(RoyaltyReportTest, HostileInputFailsCleanly) {
  const std::string deep = R"([{"importType":"sales","payload":)" + std::string(5000, '[') +
                           std::string(5000, ']') + "}]";
  const std::pair<std::string, const char*> cases[] = {
      {deep, "recursion limit exceeded"},
      {"[{\"importType\":\"sa\xffles\",\"payload\":{}}]", "invalid unicode code point"},
      {R"([{"importType":"\ud800\u0041","payload":{}}])", "lone leading surrogate in hex escape"},
      {R"([{"importType":"sales","payload":{"units":1e999}}])", "number out of range"},
  };
  for (const auto& [facts, message] : cases) {
    const std::string reason = fail(facts, kNoRules);
    EXPECT_TRUE(reason.starts_with("Invalid facts JSON: ")) << reason;
    EXPECT_NE(reason.find(message), std::string::npos) << reason;
    EXPECT_NE(reason.find(" at line 1 column "), std::string::npos) << reason;
  }
}

TEST(RoyaltyReportTest, ArrayFormsAndUnknownKeysAreRead) {
  const std::string facts =
      R"([["sales",{"marketplace":"US","date":"2024-05-10","asin":"A","units":3},"import",null,false]])";
  const std::string settings =
      R"([7,true,[["Base",null,null,null,1.5],{"name":"Next","minimumTotalUnits":5,"extra":[1,{"x":2}]}]])";
  const json r = report(facts, settings, "2024-05-10");
  EXPECT_EQ(r["assumptions"]["qualifyingPeriodDays"], 7);
  EXPECT_EQ(r["assumptions"]["periodStart"], "2024-05-04");
  EXPECT_EQ(r["current"]["period"]["totalUnits"], 3.0);
  EXPECT_EQ(r["settings"]["rules"][0]["royaltyPerUnit"], 1.5);
  EXPECT_EQ(r["nextThreshold"]["group"], nullptr);  // no reported group, no unnamed rule
}

TEST(RoyaltyReportTest, ExtremePeriodLengthsNeitherCrashNorCountFacts) {
  const std::string facts =
      R"([{"importType":"sales","payload":{"marketplace":"US","date":"2024-05-10","asin":"A","units":3}}])";
  for (const char* days : {"9223372036854775807", "-9223372036854775808", "0"}) {
    SCOPED_TRACE(days);
    const std::string settings = std::string(R"({"qualifyingPeriodDays":)") + days +
                                 R"(,"includeUnknownInNonOrganic":true,"rules":[]})";
    const json r = report(facts, settings, "2024-05-31");
    EXPECT_EQ(r["assumptions"]["qualifyingPeriodDays"].dump(), days);
  }
}

// Many facts of mixed shapes over a few dates and products, so that one date
// and product gathers several facts of every kind and each total sums many
// records: the report's figures depend on the order its sums run in.
struct MixedFact {
  std::string type;
  std::string payload;
  std::string recorded_at;
  bool undone = false;
};

std::vector<MixedFact> mixed_facts() {
  std::uint64_t state = 20240509;
  auto pick = [&state](std::size_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((state >> 33) % n);
  };
  const std::vector<std::string> types = {"sales", "royalties", "adsCampaigns", "adsSearchTerms", "returns",
                                          "sales", "royalties", "adsCampaigns", "products"};
  const std::vector<std::string> dates = {"2024-04-27", "2024-04-29", "2024-04-30", "2024-05-01",
                                          "2024-05-02T10:00:00Z", "2024-05-03", "2024-05-05", "2024-05-06",
                                          "2024-05-08", "2024-05-09", "2024-05|09", "2024-05-10"};
  const std::vector<std::string> products = {"B0A", "b0a", " B0B ", "B0C", "B0D", "B0E",
                                             "B0F", "b0g", "B0H", "X|Y", "", "B0I"};
  const std::vector<std::string> units = {"0", "1", "2", "3", "0.5", "1.25", "7", "\"3\"", "\"1,200\"", "-1"};
  const std::vector<std::string> royalties = {"", "null", "0.1", "0.7", "2.35", "1.05", "\"$1.15\"", "3"};
  const std::vector<std::string> sources = {"", "Organic", "Sponsored Products", "external", "", "misc",
                                            "organic search"};
  const std::vector<std::string> groups = {"", "Tier 1", "Tier 2", "Tier 3", "", ""};
  const std::vector<std::string> spends = {"0.1", "1.7", "12.25", "\"$3.30\"", "0.3"};
  const std::vector<std::string> marketplaces = {"US", "US", "US", " us ", "US", "UK"};

  std::vector<MixedFact> facts;
  for (int i = 0; i < 700; ++i) {
    MixedFact fact;
    fact.type = types[pick(types.size())];
    const std::string& date = dates[pick(dates.size())];
    std::string payload = R"({"marketplace":")" + marketplaces[pick(marketplaces.size())] + "\"";
    payload += pick(4) == 0 ? R"(,"date":")" : R"(,"orderDate":")";
    payload += date + "\"";
    payload += pick(5) == 0 ? R"(,"productId":")" : R"(,"asin":")";
    payload += products[pick(products.size())] + "\"";
    payload += R"(,"units":)" + units[pick(units.size())];
    if (fact.type.starts_with("ads")) payload += R"(,"spend":)" + spends[pick(spends.size())];
    const std::string& royalty = royalties[pick(royalties.size())];
    if (!royalty.empty()) payload += (pick(2) == 0 ? R"(,"royalty":)" : R"(,"royalties":)") + royalty;
    const std::string& source = sources[pick(sources.size())];
    if (!source.empty()) payload += R"(,"source":")" + source + "\"";
    const std::string& group = groups[pick(groups.size())];
    if (!group.empty()) payload += (pick(2) == 0 ? R"(,"group":")" : R"(,"royaltyGroup":")") + group + "\"";
    fact.payload = payload + "}";
    fact.recorded_at = "2024-05-10T08:00:00Z";
    fact.undone = pick(30) == 0;
    facts.push_back(std::move(fact));
  }
  return facts;
}

TEST(RoyaltyReportTest, ManyMixedFactsGiveTheReportKeptByteForByte) {
  const std::string settings =
      R"({"qualifyingPeriodDays":10,"includeUnknownInNonOrganic":true,"rules":[)"
      R"({"name":"Tier 1","minimumTotalUnits":10},{"name":"Tier 2","minimumTotalUnits":1000,)"
      R"("minimumNonOrganicShare":0.9},{"name":"Tier 3","minimumNonOrganicUnits":5000},)"
      R"({"name":"Tier 4","minimumTotalUnits":50000,"minimumNonOrganicShare":0.95}]})";
  const std::vector<MixedFact> facts = mixed_facts();

  // As JSON text through the core's reader, and one fact at a time as the
  // server reads them from storage.
  std::string facts_json = "[";
  for (const MixedFact& fact : facts) {
    if (facts_json.size() > 1) facts_json += ",";
    facts_json += R"({"importType":")" + fact.type + R"(","payload":)" + fact.payload + R"(,"recordedAt":")" +
                  fact.recorded_at + R"(","undone":)" + (fact.undone ? "true" : "false") + "}";
  }
  facts_json += "]";
  const std::string from_json = report_text(facts_json, settings, "2024-05-09");

  Result<RoyaltyGroupSettings> read = read_royalty_group_settings(settings);
  ASSERT_TRUE(read);
  RoyaltyGroupReportBuilder builder(std::move(*read), "2024-05-09");
  for (const MixedFact& fact : facts) builder.add(fact.type, fact.payload, fact.recorded_at, fact.undone);
  const std::string from_rows = write_royalty_group_intelligence_json(builder.finish());

  const std::string expected =
      R"({"assumptions":{"notice":"Amazon’s complete qualification rules are not known here. Estimates evaluate only th)"
      R"(e thresholds you configure and do not predict or guarantee qualification.","configuredOnly":true,"qualifyingPe)"
      R"(riodDays":10,"periodStart":"2024-04-30","periodEnd":"2024-05-09","includeUnknownInNonOrganic":true},"settings")"
      R"(:{"qualifyingPeriodDays":10,"includeUnknownInNonOrganic":true,"rules":[{"name":"Tier 1","minimumTotalUnits":10)"
      R"(.0,"minimumNonOrganicUnits":null,"minimumNonOrganicShare":null,"royaltyPerUnit":null},{"name":"Tier 2","minimu)"
      R"(mTotalUnits":1000.0,"minimumNonOrganicUnits":null,"minimumNonOrganicShare":0.9,"royaltyPerUnit":null},{"name":)"
      R"("Tier 3","minimumTotalUnits":null,"minimumNonOrganicUnits":5000.0,"minimumNonOrganicShare":null,"royaltyPerUni)"
      R"(t":null},{"name":"Tier 4","minimumTotalUnits":50000.0,"minimumNonOrganicUnits":null,"minimumNonOrganicShare":0)"
      R"(.95,"royaltyPerUnit":null}]},"current":{"reportedGroup":"Tier 3","reportedGroupHistory":[{"group":"Tier 1","da)"
      R"(te":"2024-04-27","units":3607.0,"royalties":6.35},{"group":"Tier 2","date":"2024-04-27","units":1204.5,"royalt)"
      R"(ies":4.949999999999999},{"group":"Tier 3","date":"2024-04-27","units":7.0,"royalties":1.05},{"group":"Tier 1",)"
      R"("date":"2024-04-29","units":1208.25,"royalties":2.55},{"group":"Tier 2","date":"2024-04-29","units":7.0,"royal)"
      R"(ties":1.05},{"group":"Tier 3","date":"2024-04-29","units":7.0,"royalties":1.15},{"group":"Tier 1","date":"2024)"
      R"(-04-30","units":1201.25,"royalties":3.05},{"group":"Tier 3","date":"2024-04-30","units":3.0,"royalties":0.0},{)"
      R"("group":"Tier 1","date":"2024-05-01","units":6.0,"royalties":2.2},{"group":"Tier 2","date":"2024-05-01","units)"
      R"(":1214.0,"royalties":2.5500000000000003},{"group":"Tier 3","date":"2024-05-01","units":2407.25,"royalties":5.9)"
      R"(},{"group":"Tier 1","date":"2024-05-02","units":6.25,"royalties":3.6},{"group":"Tier 2","date":"2024-05-02","u)"
      R"(nits":2403.0,"royalties":1.5},{"group":"Tier 3","date":"2024-05-02","units":3.25,"royalties":0.7},{"group":"Ti)"
      R"(er 2","date":"2024-05-03","units":1203.0,"royalties":4.7},{"group":"Tier 3","date":"2024-05-03","units":1208.0)"
      R"(,"royalties":4.75},{"group":"Tier 2","date":"2024-05-05","units":14.0,"royalties":9.1},{"group":"Tier 3","date)"
      R"(":"2024-05-05","units":1201.5,"royalties":3.7},{"group":"Tier 1","date":"2024-05-06","units":7.0,"royalties":6)"
      R"(.5},{"group":"Tier 2","date":"2024-05-06","units":7.0,"royalties":2.35},{"group":"Tier 3","date":"2024-05-06",)"
      R"("units":1207.0,"royalties":1.1500000000000001},{"group":"Tier 1","date":"2024-05-08","units":2403.0,"royalties)"
      R"(":4.15},{"group":"Tier 2","date":"2024-05-08","units":1202.0,"royalties":1.8499999999999999},{"group":"Tier 3")"
      R"(,"date":"2024-05-08","units":1207.0,"royalties":3.1},{"group":"Tier 1","date":"2024-05-09","units":1216.0,"roy)"
      R"(alties":4.65},{"group":"Tier 2","date":"2024-05-09","units":1200.0,"royalties":1.05},{"group":"Tier 1","date":)"
      R"("2024-05-10","units":0.5,"royalties":0.1},{"group":"Tier 2","date":"2024-05-10","units":-1.0,"royalties":0.1},)"
      R"({"group":"Tier 3","date":"2024-05-10","units":0.5,"royalties":1.15},{"group":"Tier 1","date":"2024-05|09","uni)"
      R"(ts":15.0,"royalties":2.3},{"group":"Tier 3","date":"2024-05|09","units":-1.0,"royalties":0.1}],"period":{"star)"
      R"(t":"2024-04-30","end":"2024-05-09","totalUnits":38576.5,"organicUnits":7206.75,"attributedAdUnits":21758.25,"a)"
      R"(ttributedExternalUnits":5993.5,"unknownAttributionUnits":3618.0,"nonOrganicUnits":31369.75,"nonOrganicShare":0)"
      R"(.8131828963228909,"totalRoyalty":99.69999999999999,"royaltyPerUnit":0.0025844750042124088}},"nextThreshold":{")"
      R"(group":"Tier 4","configured":true,"distance":105559.0,"exactCopy":"Based on your configured assumptions, you a)"
      R"(re approximately 105559 units from the next threshold.","unconfiguredFields":["minimumNonOrganicUnits"]},"hist)"
      R"(ory":[{"date":"2024-04-30","group":"Tier 3","adSpend":47.15,"hasAds":true,"hasRoyalty":true,"nonOrganicShare":)"
      R"(0.7521158938678021,"royalties":6.800000000000001,"netEarnings":-40.349999999999994},{"date":"2024-05-01","grou)"
      R"(p":"Tier 3","adSpend":40.8,"hasAds":true,"hasRoyalty":true,"nonOrganicShare":0.71639979873916,"royalties":10.6)"
      R"(5,"netEarnings":-30.15},{"date":"2024-05-02","group":"Tier 3","adSpend":12.399999999999997,"hasAds":true,"hasR)"
      R"(oyalty":true,"nonOrganicShare":0.8013921402084067,"royalties":8.15,"netEarnings":-4.2499999999999964},{"date":)"
      R"("2024-05-03","group":"Tier 3","adSpend":56.4,"hasAds":true,"hasRoyalty":true,"nonOrganicShare":0.8674472290955)"
      R"(336,"royalties":15.6,"netEarnings":-40.8},{"date":"2024-05-05","group":"Tier 3","adSpend":37.10000000000001,"h)"
      R"(asAds":true,"hasRoyalty":true,"nonOrganicShare":0.8830795117847171,"royalties":13.85,"netEarnings":-23.2500000)"
      R"(00000007},{"date":"2024-05-06","group":"Tier 3","adSpend":38.3,"hasAds":true,"hasRoyalty":true,"nonOrganicShar)"
      R"(e":0.9134147991162015,"royalties":19.8,"netEarnings":-18.499999999999996},{"date":"2024-05-08","group":"Tier 3)"
      R"(","adSpend":40.2,"hasAds":true,"hasRoyalty":true,"nonOrganicShare":0.8671006482051565,"royalties":10.850000000)"
      R"(000001,"netEarnings":-29.35},{"date":"2024-05-09","group":"Tier 2","adSpend":15.799999999999997,"hasAds":true,)"
      R"("hasRoyalty":true,"nonOrganicShare":0.8131828963228909,"royalties":14.0,"netEarnings":-1.7999999999999972}]})";
  EXPECT_EQ(from_json, expected);
  EXPECT_EQ(from_rows, expected);
}

}  // namespace
}  // namespace quorvex::core
