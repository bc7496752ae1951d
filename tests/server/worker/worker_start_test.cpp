#include "server/worker/worker_start.h"

#include "common/debug_text.h"

#include <gtest/gtest.h>

#include "tests/server/support/temp_dir.h"

namespace quorvex::server {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A tree with an executable folder "<root>/app/Contents/MacOS" and a home.
struct SearchTree {
  TempDir dir;
  fs::path exe_dir = dir.path() / "bundle/Contents/MacOS";
  fs::path home = dir.path() / "home";
  SearchTree() { fs::create_directories(exe_dir); }
  NodeSearch search() const {
    NodeSearch s;
    s.executable_dir = exe_dir;
    s.home = home;
    s.system_paths = {dir.path() / "opt/homebrew/bin/node", dir.path() / "usr/local/bin/node",
                      dir.path() / "usr/bin/node"};
    return s;
  }
  fs::path touch(const fs::path& relative) {
    write_file(dir.path() / relative, "");
    return dir.path() / relative;
  }
};

TEST(FindNode, TakesTheFirstExistingCandidateInOrder) {
  // Each row adds one more candidate, earlier in the order than all before it.
  const std::vector<std::string> order_from_last = {
      "home/.nvm/versions/node/v20.11.1/bin/node",
      "usr/bin/node",
      "usr/local/bin/node",
      "opt/homebrew/bin/node",
      "bundle/Contents/MacOS/bin/node",
      "bundle/Contents/MacOS/resources/bin/node",
  };
  SearchTree tree;
  EXPECT_EQ(find_node(tree.search()), fs::path("node"));
  for (const auto& relative : order_from_last) {
    const fs::path expected = tree.touch(relative);
    EXPECT_EQ(find_node(tree.search()), expected) << relative;
  }
  // The executable folder's parent joined with Resources/bin (the same
  // folder as "../Resources/bin") comes before every other.
  tree.touch("bundle/Contents/Resources/bin/node");
  EXPECT_EQ(find_node(tree.search()), tree.dir.path() / "bundle/Contents/Resources/bin/node");

  auto search = tree.search();
  search.node_path_override = (tree.dir.path() / "missing/node").string();
  EXPECT_EQ(find_node(search), tree.dir.path() / "bundle/Contents/Resources/bin/node")
      << "a missing override is skipped";
  const fs::path chosen = tree.touch("chosen/node");
  search.node_path_override = chosen.string();
  EXPECT_EQ(find_node(search), chosen);
}

TEST(FindNode, PicksTheGreatestNvmFolderByPathOrderNotVersion) {
  struct Case {
    std::vector<std::string> versions;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"v18.19.0", "v20.11.1"}, "v20.11.1"},
      {{"v9.0.0", "v20.11.1"}, "v9.0.0"},
      {{"v20.11.1", "v20.9.0"}, "v20.9.0"},
  };
  for (const auto& c : cases) {
    SearchTree tree;
    for (const auto& version : c.versions) tree.touch("home/.nvm/versions/node/" + version + "/bin/node");
    // A version folder without a runtime does not count.
    fs::create_directories(tree.home / ".nvm/versions/node/v99.0.0");
    EXPECT_EQ(find_node(tree.search()), tree.home / ".nvm/versions/node" / c.expected / "bin/node")
        << c.expected;
  }
  SearchTree tree;
  tree.touch("home/.nvm/versions/node/v20.0.0/bin/node");
  auto search = tree.search();
  search.home.reset();
  EXPECT_EQ(find_node(search), fs::path("node")) << "no home folder: the nvm step is skipped";
  search = tree.search();
  search.executable_dir.reset();
  EXPECT_EQ(find_node(search), tree.home / ".nvm/versions/node/v20.0.0/bin/node");
}

TEST(FindAppRoot, TakesTheFirstCandidateHoldingTheEntryScript) {
  TempDir dir;
  const fs::path exe_dir = dir.path() / "a/b/c/Contents/MacOS";
  const fs::path work = dir.path() / "w1/w2/w3/work";
  fs::create_directories(exe_dir);
  fs::create_directories(work);
  EXPECT_EQ(find_app_root(exe_dir, work), std::nullopt);

  // From last to first: each new one wins over all before it.
  const std::vector<fs::path> order_from_last = {
      dir.path() / "w1/w2/w3",          // ".."
      dir.path() / "w1/w2",             // "../.."
      dir.path() / "w1",                // "../../.."
      work,                           // "."
      dir.path() / "a/b/c",             // exe/../..
      exe_dir / "app",                // exe/app
      exe_dir / "resources/app",      // exe/resources/app
      dir.path() / "a/b/c/Contents/Resources/app",  // parent/Resources/app
  };
  for (const auto& folder : order_from_last) {
    write_file(folder / "src/main.ts", "");
    EXPECT_EQ(find_app_root(exe_dir, work), fs::canonical(folder)) << folder;
  }
  EXPECT_EQ(find_app_root(std::nullopt, work), fs::canonical(work))
      << "without an executable folder only the working-folder candidates count";
}

TEST(FindAppRoot, ResolvesASymbolicLinkToItsTarget) {
  TempDir dir;
  const fs::path real = dir.path() / "real-app";
  write_file(real / "src/main.ts", "");
  fs::create_directories(dir.path() / "exe");
  fs::create_directory_symlink(real, dir.path() / "exe/app");
  EXPECT_EQ(find_app_root(dir.path() / "exe", dir.path() / "elsewhere"), fs::canonical(real));
}

TEST(WorkerStart, LsofCommandAndQuotedPaths) {
  EXPECT_EQ(lsof_listeners_command(4311),
            (std::vector<std::string>{"lsof", "-nP", "-iTCP:4311", "-sTCP:LISTEN", "-t"}));
  EXPECT_EQ(debug_quoted("/usr/bin/node"), "\"/usr/bin/node\"");
  EXPECT_EQ(debug_quoted("/a \"b\"\\c\nd\x01"), "\"/a \\\"b\\\"\\\\c\\nd\\u{1}\"");
}

}  // namespace
}  // namespace quorvex::server
