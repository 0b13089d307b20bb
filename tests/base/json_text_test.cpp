#include "helper/base/json_text.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace orv {
namespace {

TEST(JsonTextTest, AcceptsExactlyOneValue) {
  struct Row {
    std::string text;
    bool valid;
  } rows[] = {
      {"{}", true},
      {" [ 1 , 2.50 , -0 , 1E+2 , true , false , null ] \r\n", true},
      {"\"\\u00e9 \\ud83d\\ude00 \\/ \\\\ \\\"\"", true},
      {"123456789012345678901234567890", true},
      {"\xEF\xBB\xBF[1]", true},
      {"\"\xE2\x82\xAC\"", true},
      {"", false},
      {"   ", false},
      {"[1] [2]", false},
      {"{\"a\":1,}", false},
      {"[01]", false},
      {"[-]", false},
      {"[.5]", false},
      {"[NaN]", false},
      {"[1] // note", false},
      {"\"tab\there\"", false},
      {"\"\\x41\"", false},
      {"\"\\ud800\"", false},         // a lone surrogate is no character
      {"\"\xC0\xAF\"", false},        // overlong form
      {"\"\xED\xA0\x80\"", false},    // encoded surrogate
      {" \xEF\xBB\xBF[1]", false},    // a byte order mark only opens the text
      {std::string("[1]\0", 4), false},  // a NUL is no end of the text
      {std::string("[1]\0[", 5), false},
      {std::string("[\"\0\"]", 5), false},
      {"[\"unterminated]", false},
      // Beyond the range of a double: refused, as every JSON reader here does.
      {"1e999999", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ValidJsonText(row.text), row.valid) << row.text;
  }
}

TEST(JsonTextTest, CompactsOnlyWhiteSpaceOutsideStrings) {
  struct Row {
    std::string text, compact;
  } rows[] = {
      {" { \"a b\" : [ \"c\\\\\" , \"\\\" d \" ] } ", "{\"a b\":[\"c\\\\\",\"\\\" d \"]}"},
      {"\xEF\xBB\xBF \"x\"", "\"x\""},
      {"[\n\t1.0e-0 ,\r -0.0 ]", "[1.0e-0,-0.0]"},
  };
  for (const auto& row : rows) {
    auto got = CompactJsonText(row.text, "bad");
    ASSERT_TRUE(got) << row.text;
    EXPECT_EQ(*got, row.compact);
  }
  auto bad = CompactJsonText("[1 2]", "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), "bad");
}

// Runs `fn` on a thread with a stack of `bytes`.
template <typename Fn>
void OnSmallStack(size_t bytes, Fn fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  (*static_cast<Fn*>(arg))();
                  return nullptr;
                },
                &fn),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A million levels of nesting on a 256 KiB stack: any recursion per level
// would overflow it.
TEST(JsonTextTest, NestingCostsNoStack) {
  const size_t depth = 1'000'000;
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  std::string objects;
  for (size_t i = 0; i < depth / 10; ++i) objects += "{\"k\" : ";
  objects += "0";
  objects += std::string(depth / 10, '}');
  bool valid_arrays = false, valid_objects = false, unbalanced = true;
  size_t compact_size = 0;
  OnSmallStack(256 * 1024, [&] {
    valid_arrays = ValidJsonText(arrays);
    valid_objects = ValidJsonText(objects);
    unbalanced = ValidJsonText(arrays.substr(0, arrays.size() - 1));
    auto compact = CompactJsonText(objects, "bad");
    compact_size = compact ? compact->size() : 0;
  });
  EXPECT_TRUE(valid_arrays);
  EXPECT_TRUE(valid_objects);
  EXPECT_FALSE(unbalanced);
  EXPECT_EQ(compact_size, objects.size() - 2 * (depth / 10));
}

}  // namespace
}  // namespace orv
