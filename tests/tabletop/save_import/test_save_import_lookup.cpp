// The Mods-cache lookup: the order of the tries, the cache keys, and that nothing outside the save's
// folder and the two Mods folders is ever read.
#include "tabletop/tt_save_import.h"

#include "os/core/os_thread_context.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

struct Tree {
  char root[40] = "/tmp/tt_tts_lookupXXXXXX";
  std::string save, beside, user, outside;
  Tree() {
    EXPECT_NE(mkdtemp(root), nullptr);
    save = std::string(root) + "/save";
    beside = save + "/Mods";
    user = std::string(root) + "/user/Mods";
    outside = std::string(root) + "/outside";
    for (const std::string& d : {save, beside, beside + "/Images", beside + "/Models", beside + "/Models Raw",
                                 std::string(root) + "/user", user, user + "/Images", user + "/Models", outside,
                                 save + "/pics"})
      mkdir(d.c_str(), 0755);
  }
  ~Tree() { (void)!system((std::string("rm -rf ") + root).c_str()); }
  void put(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  // The text read for a URL, or "-" when nothing was found.
  std::string read(const std::string& url, bool model, std::string* path = nullptr) {
    Arena* a = ARENA_CREATE(MB(4), KB(64));
    Allocator alloc;
    arena_allocator(&alloc, a);
    ByteBuffer b = {};
    String p = {};
    bool ok = tt_tts_resolve_url(url.c_str(), model, user.c_str(), save.c_str(), &alloc, &b, &p);
    std::string out = ok ? std::string((const char*)b.data, b.size) : "-";
    if (!ok) {
      EXPECT_TRUE(b.data == nullptr && b.size == 0);
    }
    if (path && ok) *path = std::string(p.value, p.len);
    arena_destroy(a);
    return out;
  }
};

std::string key(const char* url) {
  char k[256];
  tt_tts_cache_key(url, k, sizeof(k));
  return k;
}

}  // namespace

TEST(TtsLookup, KeysKeepLettersAndDigitsOnly) {
  EXPECT_EQ(key("http://a.b/c-1_2.png?x=3"), "httpabc12pngx3");
  EXPECT_NE(key("http://a.b/c.png"), key("https://a.b/c.png"));
  EXPECT_EQ(key("HTTP://A/B"), "HTTPAB");
  EXPECT_EQ(key("://./?"), "");
}

TEST(TtsLookup, TriesInOrder) {
  Tree t;
  const std::string bi = t.beside + "/Images/", ui = t.user + "/Images/";
  // Beside the save wins over the user's folder; .png before .jpg before .jpeg/.webp before the bare key.
  t.put(bi + key("http://x/a.png") + ".png", "beside");
  t.put(ui + key("http://x/a.png") + ".png", "user");
  t.put(bi + key("http://x/b") + ".jpg", "jpg");
  t.put(bi + key("http://x/b") + ".png", "png");
  t.put(bi + key("http://x/c"), "bare");
  t.put(bi + key("http://x/d") + ".jpg", "jpg");
  t.put(bi + key("http://x/d"), "bare");
  t.put(ui + key("http://x/e") + ".webp", "user webp");
  // A zero-byte file counts as missing and the next try is made.
  t.put(bi + key("http://x/z") + ".png", "");
  t.put(bi + key("http://x/z") + ".jpg", "after empty");
  // Models: "Models" .obj, then "Models Raw" .obj, then "Models" bare.
  const std::string bm = t.beside + "/Models/", br = t.beside + "/Models Raw/";
  t.put(bm + key("http://x/m1") + ".obj", "m obj");
  t.put(br + key("http://x/m1") + ".obj", "raw obj");
  t.put(bm + key("http://x/m1"), "m bare");
  t.put(br + key("http://x/m2") + ".obj", "raw obj");
  t.put(bm + key("http://x/m2"), "m bare");
  t.put(bm + key("http://x/m3"), "m bare");
  // Local paths: relative to the save's folder, absolute inside it, "file:///" inside it; an
  // upper-case scheme is a local path first, then a key with its capitals.
  t.put(t.save + "/pics/local.png", "local");
  t.put(bi + "HTTPxu.png", "upper");
  mkdir((t.save + "/HTTP:").c_str(), 0755);
  mkdir((t.save + "/HTTP:/x").c_str(), 0755);
  t.put(t.save + "/HTTP:/x/v", "upper local");
  t.put(bi + "HTTPxv.png", "upper cached");
  struct Case {
    std::string url;
    bool model;
    const char* want;
  } cases[] = {
      {"http://x/a.png", false, "beside"},   {"https://x/a.png", false, "-"},    {"http://x/b", false, "png"},
      {"http://x/c", false, "bare"},         {"http://x/d", false, "jpg"},       {"http://x/e", false, "user webp"},
      {"http://x/z", false, "after empty"},  {"http://x/m1", true, "m obj"},     {"http://x/m2", true, "raw obj"},
      {"http://x/m3", true, "m bare"},       {"http://x/m1", false, "-"},        {"pics/local.png", false, "local"},
      {t.save + "/pics/local.png", false, "local"}, {"file://" + t.save + "/pics/local.png", false, "local"},
      {"HTTP://x/u", false, "upper"},        {"HTTP://x/v", false, "upper local"}, {"://./", false, "-"},
      {"", false, "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(t.read(c.url, c.model), c.want) << c.url;
  std::string path;
  EXPECT_EQ(t.read("http://x/a.png", false, &path), "beside");
  EXPECT_EQ(path, t.beside + "/Images/" + key("http://x/a.png") + ".png");
  EXPECT_EQ(t.read("pics/local.png", false, &path), "local");
  EXPECT_EQ(path, t.save + "/pics/local.png");
}

TEST(TtsLookup, NothingOutsideTheAllowedFoldersIsRead) {
  Tree t;
  const std::string secret = t.outside + "/secret.txt";
  t.put(secret, "private key");
  // A symbolic link in the cache to the outside file, and one in the save's folder.
  const std::string linked = t.beside + "/Images/" + key("http://x/linked") + ".png";
  ASSERT_EQ(symlink(secret.c_str(), linked.c_str()), 0);
  ASSERT_EQ(symlink(secret.c_str(), (t.beside + "/Models/" + key("http://x/mlinked") + ".obj").c_str()), 0);
  ASSERT_EQ(symlink(secret.c_str(), (t.save + "/pics/link.png").c_str()), 0);
  // A folder link out of the user's Mods folder.
  ASSERT_EQ(symlink(t.outside.c_str(), (t.user + "/Images/out").c_str()), 0);
  const std::string urls[] = {secret,
                              "file://" + secret,
                              "file:///" + secret.substr(1),
                              "../outside/secret.txt",
                              "pics/../../outside/secret.txt",
                              "http://x/linked",
                              "http://x/mlinked",
                              "pics/link.png",
                              t.user + "/Images/out/secret.txt",
                              "/etc/passwd",
                              "file:///etc/passwd"};
  // Whatever the lookup does, the outside file is never opened: the folder is watched for opens.
  const int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, t.outside.c_str(), IN_OPEN | IN_ACCESS), 0);
  for (const std::string& u : urls) EXPECT_EQ(t.read(u, false), "-") << u;
  for (const std::string& u : urls) EXPECT_EQ(t.read(u, true), "-") << u;
  char events[4096];
  EXPECT_EQ(read(watch, events, sizeof(events)), -1) << "a file outside the allowed folders was opened";
  // The watch does see an open of the file (the check above is not blind).
  FILE* f = fopen(secret.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_GT(read(watch, events, sizeof(events)), 0);
  close(watch);
  // The same file inside the save's folder is found.
  t.put(t.save + "/pics/secret.txt", "inside");
  EXPECT_EQ(t.read("pics/secret.txt", false), "inside");
}
