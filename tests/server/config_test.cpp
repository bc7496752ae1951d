/*
 * Checks how the server's settings are read: port text, the data folder and the whole config built
 * from environment variables. Port and flag parsers are tested as pure functions. Data-folder
 * tests run in a fresh temporary tree, switching the working folder and environment variables
 * through scoped guards that put them back when they go out of scope. Each of these tests
 * therefore sees only the variables it sets.
 */
#include "server/config.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server/support/temp_dir.h"

namespace quorvex::server {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(ParsePortTest, AcceptsPlainAndPlusSignedDecimalsOnly) {
  struct Case {
    const char* text;
    std::uint16_t expected;
  };
  // Any text that is not an optional plus followed by digits within 0..65535 gives the fallback:
  // "70000" and "65536" overflow, spaces and a minus are refused, and leading zeros are accepted
  // ("004400" gives 4400).
  const Case cases[] = {
      {"+4400", 4400}, {"4400", 4400},  {"004400", 4400}, {"65535", 65535}, {"0", 0},
      {"4400 ", 4310}, {" 4400", 4310}, {"-1", 4310},     {"70000", 4310},  {"65536", 4310},
      {"", 4310},      {"+", 4310},     {"++1", 4310},    {"44a", 4310},    {"99999999999999999999", 4310},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_port(c.text, 4310), c.expected) << '"' << c.text << '"';
  }
  // A null pointer, as for an unset variable, also yields the fallback.
  EXPECT_EQ(parse_port(nullptr, 4311), 4311);
}

// Every case runs in a fresh working folder with a fresh home folder.
class ResolveDataDirectoryTest : public ::testing::Test {
 protected:
  // Declared before the paths below, because members are initialized in declaration order and each
  // path is built from root.
  TempDir root;
  fs::path home = root.path() / "home";
  fs::path work = root.path() / "work";
  fs::path per_user = home / "Library/Application Support/Quorvex/data";

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(work);
  }
};

TEST_F(ResolveDataDirectoryTest, OverrideIsTrimmedAndGetsTheModeUnlessItEndsWithIt) {
  struct Case {
    std::string override_dir;
    std::string mode;
    std::string expected;
  };
  // The mode is appended unless the last path component already equals it; a match keeps trailing
  // separators, while "/data/x/" loses its slash before "live" is joined. Matching is by whole
  // component, so "alive" still gets "/live".
  const Case cases[] = {
      {"/data/x/live", "live", "/data/x/live"},
      {"/data/x/live/", "live", "/data/x/live/"},
      {"/data/x/live//", "live", "/data/x/live//"},
      {"/data/x", "live", "/data/x/live"},
      {"/data/x/", "live", "/data/x/live"},
      {"  /data/x \t", "live", "/data/x/live"},
      {"\xC2\xA0/data/x\xE3\x80\x80", "live", "/data/x/live"},  // no-break and ideographic spaces
      {"/data/x/alive", "live", "/data/x/alive/live"},
      {"/data/live/x", "live", "/data/live/x/live"},
      {"/data/x/demo", "demo", "/data/x/demo"},
      {"relative/dir", "demo", "relative/dir/demo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_data_directory(c.mode, c.override_dir).string(), c.expected) << c.override_dir;
  }
}

TEST_F(ResolveDataDirectoryTest, WithoutOverrideChoosesPerUserThenLocalByWhereTheDatabaseIs) {
  ScopedCwd cwd(work);
  ScopedEnv home_env("HOME", home.string());
  // Cleared so that only HOME can supply the home folder.
  ScopedEnv profile_env("USERPROFILE", std::nullopt);

  // Nothing anywhere: the per-user folder. A blank override counts as none.
  EXPECT_EQ(resolve_data_directory("live", std::nullopt), per_user / "live");
  EXPECT_EQ(resolve_data_directory("live", std::string_view("   ")), per_user / "live");

  // Only .local holds a database: .local.
  write_file(work / ".local/live/history.sqlite", "");
  // The local choice comes back as a relative path, resolved against the working folder.
  EXPECT_EQ(resolve_data_directory("live", std::nullopt), fs::path(".local/live"));
  // A folder named history.sqlite is no database.
  fs::create_directories(per_user / "live/history.sqlite");
  EXPECT_EQ(resolve_data_directory("live", std::nullopt), fs::path(".local/live"));
  // Removed so that the file written next can take that path.
  fs::remove(per_user / "live/history.sqlite");

  // Both hold one: the per-user folder wins.
  write_file(per_user / "live/history.sqlite", "");
  EXPECT_EQ(resolve_data_directory("live", std::nullopt), per_user / "live");
  // Another mode has no database of its own yet.
  EXPECT_EQ(resolve_data_directory("demo", std::nullopt), per_user / "demo");
}

TEST_F(ResolveDataDirectoryTest, HomeFallsBackToUserProfileThenToLocal) {
  ScopedCwd cwd(work);
  {
    // Each block restores both variables on exit before the next block sets them.
    ScopedEnv home_env("HOME", std::nullopt);
    ScopedEnv profile_env("USERPROFILE", home.string());
    EXPECT_EQ(resolve_data_directory("live", std::nullopt), per_user / "live");
  }
  {
    ScopedEnv home_env("HOME", std::nullopt);
    ScopedEnv profile_env("USERPROFILE", std::nullopt);
    EXPECT_EQ(resolve_data_directory("live", std::nullopt), fs::path(".local/live"));
  }
}

TEST_F(ResolveDataDirectoryTest, FromEnvReadsEveryVariable) {
  ScopedCwd cwd(work);
  ScopedEnv mode("PLENK_MODE", "demo");
  // Mode "demo" is appended to this folder; "+4400" reads as 4400; "70000" overflows, so the node
  // port falls back to 4311.
  ScopedEnv data("PLENK_DATA_DIR", (root.path() / "data").string());
  ScopedEnv port("PORT", "+4400");
  ScopedEnv node_port("NODE_WORKER_PORT", "70000");
  ScopedEnv static_dir("PLENK_STATIC_DIR", std::nullopt);
  ScopedEnv native_routes("PLENK_NATIVE_ROUTES", " All ");
  ScopedEnv supervisor("PLENK_WORKER_SUPERVISOR", "EXTERNAL");

  AppConfig config = AppConfig::from_env();
  EXPECT_EQ(config.mode, "demo");
  EXPECT_EQ(config.data_dir, root.path() / "data/demo");
  EXPECT_EQ(config.db_path, root.path() / "data/demo/history.sqlite");
  EXPECT_EQ(config.port, 4400);
  EXPECT_EQ(config.node_port, 4311);
  // With no assets/public under the working folder, the parent's copy is chosen.
  EXPECT_EQ(config.static_dir, fs::path("../assets/public"));
  EXPECT_TRUE(config.all_native_routes);
  EXPECT_TRUE(config.external_worker_supervision);

  fs::create_directories(work / "assets/public");
  EXPECT_EQ(AppConfig::from_env().static_dir, fs::path("assets/public"));

  // A variable that is set but empty wins over the lookup and gives an empty path.
  ScopedEnv empty_static("PLENK_STATIC_DIR", "");
  EXPECT_EQ(AppConfig::from_env().static_dir, fs::path(""));
}

TEST(AppConfigTest, DefaultsWhenNothingIsSet) {
  ScopedEnv mode("PLENK_MODE", std::nullopt);
  ScopedEnv port("PORT", std::nullopt);
  // An empty value reads like an unset one and gives the default port.
  ScopedEnv node_port("NODE_WORKER_PORT", "");
  ScopedEnv native_routes("PLENK_NATIVE_ROUTES", std::nullopt);
  ScopedEnv supervisor("PLENK_WORKER_SUPERVISOR", std::nullopt);
  AppConfig config = AppConfig::from_env();
  EXPECT_EQ(config.mode, "live");
  EXPECT_EQ(config.port, 4310);
  EXPECT_EQ(config.node_port, 4311);
  EXPECT_FALSE(config.all_native_routes);
  EXPECT_FALSE(config.external_worker_supervision);
}

TEST(AppConfigTest, NativeRoutesFlagIsAllInAnyCaseTrimmed) {
  struct Flag {
    const char* value;
    bool enabled;
  };
  // Trimming covers Unicode spaces such as the no-break space, but an invalid UTF-8 byte before
  // "all" is not trimmed, so the flag stays off.
  const Flag flags[] = {
      {"all", true},   {"ALL", true},  {"All", true},   {"  all \t", true}, {"\xC2\xA0" "all", true},
      {"1", false},    {"true", false}, {"all of them", false}, {"", false}, {"al", false},
      {"\xFF" "all", false},
  };
  for (const Flag& f : flags) EXPECT_EQ(native_routes_flag(f.value), f.enabled) << f.value;
  EXPECT_FALSE(native_routes_flag(nullptr));
}

TEST(AppConfigTest, OnlyTheWordExternalInAnyCaseSelectsExternalSupervision) {
  // Unlike the routes flag, no trimming happens here: any space makes the value fail.
  const std::vector<std::pair<const char*, bool>> cases = {
      {nullptr, false},  {"", false},         {" external", false}, {"external ", false},
      {"externally", false}, {"desktop", false}, {"external", true},   {"EXTERNAL", true},
      {"ExTeRnAl", true},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(is_external_supervision(value), expected) << (value ? value : "(unset)");
  }
}

}  // namespace
}  // namespace quorvex::server
