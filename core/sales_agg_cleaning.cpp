// Product-type and niche cleaning.

#include <algorithm>
#include <array>
#include <vector>

#include "common/unicode.h"
#include "core/sales_agg.h"

namespace quorvex::core {
namespace {

// A title matches a rule when either non-empty keyword occurs anywhere in the lower-cased title;
// clean_product_type stops at the first matching rule in kTypeRules.
struct TypeRule {
  std::array<std::string_view, 2> keywords;  // an empty second keyword is unused
  std::string_view product_type;
};

// Order decides overlaps: "long sleeve tank" is a long-sleeve shirt, "Grip
// Case" a grip. Keywords match inside words too.
constexpr std::array<TypeRule, 9> kTypeRules{{
    {{"hoodie", "pullover"}, "Pullover hoodie"},
    {{"sweatshirt", ""}, "Sweatshirt"},
    {{"long sleeve", ""}, "Long sleeve t-shirt"},
    {{"tank top", "tank"}, "Tank top"},
    {{"raglan", ""}, "Raglan"},
    {{"popsockets", "grip"}, "PopSockets grip"},
    {{"tote", ""}, "Tote bag"},
    {{"pillow", ""}, "Throw pillow"},
    {{"phone case", "case"}, "Phone case"},
}};

// A brand word is dropped when its key equals one of these, e.g. brand "Acme Tees Co." keys "Co."
// to "co", so only "Acme" is kept.
constexpr std::array<std::string_view, 14> kNicheBrandNoiseWords{
    "tshirts", "t-shirts", "tees", "apparel", "gifts", "gift", "designs",
    "design",  "clothing", "wear", "co",      "store", "shop", "brand"};

// Compared against each whole title word after lower-casing; since "-" survives the mapping,
// "t-shirt" reaches this list as one word.
constexpr std::array<std::string_view, 40> kNicheTitleStopWords{
    "the",   "a",     "an",      "and",      "or",      "for",     "of",     "in",
    "on",    "with",  "by",      "at",       "to",      "funny",   "cute",   "cool",
    "vintage", "retro", "graphic", "classic", "gift",   "gifts",   "shirt",  "t-shirt",
    "tshirt", "tee",  "hoodie",  "sweatshirt", "tank",  "top",     "men",    "women",
    "kids",  "boys",  "girls",   "youth",    "toddler", "baby",    "dad",    "mom"};

// Exact byte comparison, so callers lower-case the word before looking it up.
template <std::size_t N>
bool contains_word(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Plain substring search with no word boundary, so the keyword "case" also matches "showcase".
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Joins at most `limit` words with single spaces; an empty list gives an empty string.
std::string join_words(const std::vector<std::string_view>& words, std::size_t limit) {
  std::string joined;
  for (std::size_t i = 0; i < words.size() && i < limit; ++i) {
    if (i > 0) joined.push_back(' ');
    joined += words[i];
  }
  return joined;
}

// The brand without generic apparel words. A word's key is its letters,
// digits and hyphens, lower-cased; a word of punctuation only has an empty
// key and stays.
std::string brand_without_noise(std::string_view brand) {
  std::vector<std::string_view> kept;
  for (std::string_view word : split_white_space(brand)) {
    std::string key;
    // Steps one code point at a time so multi-byte letters enter the key whole.
    for (std::size_t pos = 0; pos < word.size();) {
      const CodePoint c = next_code_point(word, pos);
      if (c.value == U'-' || is_letter_or_digit(c.value)) key.append(word, pos, c.length);
      pos += c.length;
    }
    // The key only decides the match; the word kept is the original, punctuation included.
    if (!contains_word(kNicheBrandNoiseWords, to_lower(key))) kept.push_back(word);
  }
  // Words are rejoined with single spaces, so runs of white space in the brand collapse.
  return join_words(kept, kept.size());
}

// The first two meaningful title words: punctuation other than "-" and "_"
// splits words; words under 3 bytes and stop words do not count.
std::string title_words(std::string_view title) {
  std::string mapped;
  mapped.reserve(title.size());
  for (std::size_t pos = 0; pos < title.size();) {
    const CodePoint c = next_code_point(title, pos);
    if (c.value == U'-' || c.value == U'_' || is_letter_or_digit(c.value) ||
        is_white_space(c.value)) {
      mapped.append(title, pos, c.length);
    } else {
      // Punctuation becomes a space rather than vanishing, so "cat/dog" yields two words.
      mapped.push_back(' ');
    }
    pos += c.length;
  }
  std::vector<std::string_view> kept;
  for (std::string_view word : split_white_space(mapped)) {
    // Example: "The Cat's Pajamas Tee" maps the apostrophe to a space, giving The (stop word), Cat
    // (kept), s (too short), Pajamas (kept), and the result "Cat Pajamas".
    if (word.size() < 3 || contains_word(kNicheTitleStopWords, to_lower(word))) continue;
    kept.push_back(word);
    if (kept.size() == 2) break;
  }
  return join_words(kept, 2);
}

}  // namespace

// A usable stored type wins; otherwise the title picks one by keyword, and "Standard t-shirt" is
// the default. Example: type "Unknown", title "Long Sleeve Tank" gives "long sleeve tank", which
// misses the first two rules and hits "long sleeve", so the answer is "Long sleeve t-shirt".
std::string clean_product_type(std::optional<std::string_view> product_type,
                               std::optional<std::string_view> title) {
  if (product_type) {
    const std::string_view trimmed = trim_white_space(*product_type);
    // These placeholders are compared case-sensitively, so other spellings pass through as the
    // type.
    if (!trimmed.empty() && trimmed != "Unknown" && trimmed != "HOUSE_BRAND" &&
        trimmed != "unclassified") {
      return std::string(trimmed);
    }
  }
  // A missing title becomes empty text, which matches no rule and falls to the default.
  const std::string lowered = to_lower(title.value_or(""));
  for (const TypeRule& rule : kTypeRules) {
    for (std::string_view keyword : rule.keywords) {
      if (!keyword.empty() && contains(lowered, keyword)) return std::string(rule.product_type);
    }
  }
  return "Standard t-shirt";
}

// Falls back in order: niche, alternative niche longer than 2 bytes, brand without noise words
// longer than 2 bytes, the first two meaningful title words, then "General".
std::string extract_clean_niche(std::optional<std::string_view> niche,
                                std::optional<std::string_view> brand,
                                std::optional<std::string_view> alternative_niche,
                                std::optional<std::string_view> title) {
  if (niche) {
    const std::string_view trimmed = trim_white_space(*niche);
    if (!trimmed.empty()) {
      const std::string lowered = to_lower(trimmed);
      // Unlike clean_product_type, the placeholders here are checked case-insensitively.
      if (lowered != "unknown" && lowered != "unclassified") return std::string(trimmed);
    }
  }
  if (alternative_niche) {
    const std::string_view trimmed = trim_white_space(*alternative_niche);
    if (trimmed.size() > 2) return std::string(trimmed);
  }
  if (brand) {
    const std::string_view trimmed = trim_white_space(*brand);
    if (!trimmed.empty()) {
      std::string cleaned = brand_without_noise(trimmed);
      // A brand made only of noise, such as "Tees Co", cleans to empty and falls through to the
      // title.
      if (cleaned.size() > 2) return cleaned;
    }
  }
  if (title) {
    std::string words = title_words(*title);
    if (!words.empty()) return words;
  }
  return "General";
}

}  // namespace quorvex::core
