/*
 * Generates the royalty benchmark facts. make_royalty_facts seeds one generator at 12345 and, for
 * each fact, draws a day, product, kind, marketplace, undone flag and five figure draws. It hands
 * these to royalty_fact, which formats that kind's JSON payload and sets its import type and
 * provenance. royalty_facts_json then writes the finished rows as one JSON array, so an equal
 * count always gives equal text.
 */
#include "bench/royalty_facts_fixture.h"

#include <cstdio>

#include "common/json_writer.h"

namespace quorvex::bench {

RoyaltyFactRow royalty_fact(unsigned kind, const char* marketplace, const char* day, unsigned product,
                            const std::array<unsigned, 5>& draws) {
  static const char* kSources[] = {"Organic", "Sponsored Products", "External", "", "off-amazon"};
  static const char* kGroups[] = {"", "Tier 1", "Tier 2", ""};
  const auto [a, b, c, d, e] = draws;
  RoyaltyFactRow fact;
  char buffer[512];
  int n = 0;
  // Kinds 0-3 are sales, 4-5 royalties, 6-7 campaigns, 8 search terms, and anything from 9 up a
  // return.
  if (kind < 4) {
    fact.import_type = "sales";
    fact.provenance = "import";
    n = std::snprintf(buffer, sizeof buffer,
                      R"({"marketplace":"%s","orderDate":"%sT10:00:00Z","asin":"B0%08u","units":%u,"royalty":%u.%02u,"source":"%s","group":"%s"})",
                      marketplace, day, product, 1 + a % 5, b % 20, c % 100, kSources[d % 5], kGroups[e % 4]);
  } else if (kind < 6) {
    // Provenance stays empty here, so these rows go out with a null provenance. The ASIN is
    // written with a lowercase "b0", and the units and the "$" royalty are written as strings.
    fact.import_type = "royalties";
    n = std::snprintf(buffer, sizeof buffer,
                      R"({"marketplace":"%s","date":"%s","asin":"b0%08u","units":"%u","royalties":"$%u.%02u","royaltyGroup":"%s"})",
                      marketplace, day, product, 1 + a % 5, b % 20, c % 100, kGroups[d % 4]);
  } else if (kind < 9) {
    fact.import_type = kind == 8 ? "adsSearchTerms" : "adsCampaigns";
    fact.provenance = "ads";
    n = std::snprintf(buffer, sizeof buffer,
                      R"({"marketplace":"%s","date":"%s","asin":"B0%08u","units":%u,"spend":%u.%02u,"clicks":%u})",
                      marketplace, day, product, a % 4, b % 30, c % 100, d % 50);
  } else {
    fact.import_type = "returns";
    fact.provenance = "import";
    n = std::snprintf(buffer, sizeof buffer, R"({"marketplace":"%s","date":"%s","asin":"B0%08u","units":1})",
                      marketplace, day, product);
  }
  // Only the length snprintf returned is copied, so the payload is the formatted text without its
  // NUL.
  fact.payload.assign(buffer, static_cast<std::size_t>(n));
  return fact;
}

std::vector<RoyaltyFactRow> make_royalty_facts(std::size_t count) {
  std::vector<RoyaltyFactRow> facts;
  facts.reserve(count);
  unsigned seed = 12345;
  auto next = [&]() {
    seed = seed * 1103515245u + 12345u;
    // Keeps bits 8 to 31 of the seed, so every draw lies in 0 to 16,777,215.
    return (seed >> 8) & 0xFFFFFF;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned day = next() % 90;
    // Day 0-89 maps to months 3-5 with days 1-30 each; day 45 gives month 4, day 16, so
    // "2024-04-16".
    const unsigned month = 3 + day / 30;
    const unsigned dom = 1 + day % 30;
    const unsigned product = next() % 2000;
    const unsigned kind = next() % 10;
    // About one draw in twenty gives "UK"; every other fact is "US".
    const char* marketplace = (next() % 20 == 0) ? "UK" : "US";
    const bool undone = next() % 50 == 0;
    // Each draw is its own statement, so the sequence does not depend on the
    // order in which a compiler evaluates arguments.
    const unsigned a = next(), b = next(), c = next(), d = next(), e = next();
    char day_text[16];
    std::snprintf(day_text, sizeof day_text, "2024-%02u-%02u", month, dom);
    RoyaltyFactRow fact = royalty_fact(kind, marketplace, day_text, product, {a, b, c, d, e});
    fact.undone = undone;
    fact.recorded_at = "2024-06-01T00:00:00Z";
    facts.push_back(std::move(fact));
  }
  return facts;
}

std::string royalty_facts_json(const std::vector<RoyaltyFactRow>& facts) {
  std::string text = "[";
  text.reserve(facts.size() * 200);
  for (const RoyaltyFactRow& fact : facts) {
    // A size above 1 means a fact already follows "[", so the comma goes before every fact but the
    // first.
    if (text.size() > 1) text.push_back(',');
    text += R"({"importType":)";
    append_json_string(text, fact.import_type);
    text += R"(,"payload":)";
    // The payload is already JSON, so it is appended raw and not quoted.
    text += fact.payload;
    text += R"(,"provenance":)";
    // An empty optional becomes JSON null, which is the case for royalties rows.
    if (fact.provenance) {
      append_json_string(text, *fact.provenance);
    } else {
      text += "null";
    }
    text += R"(,"recordedAt":)";
    append_json_string(text, fact.recorded_at);
    if (fact.undone) text += R"(,"undone":true)";
    text.push_back('}');
  }
  text.push_back(']');
  return text;
}

}  // namespace quorvex::bench
