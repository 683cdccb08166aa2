/*
 * Pins down the limits and edge cases of saved chats using values built in memory, without any
 * storage. The cases sit right at the borders: 80 and 81 code points, 100 and 101 bytes, 200
 * entries, 50 chats. The two longer tests build up state step by step, so their later expectations
 * depend on the order of the calls before them.
 */
#include "assistant/history.h"

#include <gtest/gtest.h>

namespace vl::assistant {
namespace {

using namespace std::chrono_literals;

// "é" takes two bytes, so e80 shows that the limit counts code points. In the "yz" case 81 code
// points are cut to 79, the last of which is a space, and trimming leaves 78.
TEST(SavedChat, TitlesAndClipping) {
  std::string s200;
  for (int i = 0; i < 200; i++) s200 += static_cast<char>('a' + i % 26);
  std::string e80;
  for (int i = 0; i < 80; i++) e80 += "é";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  restart\n\tthe   web\u00a0server  ", "restart the web server"},
      {std::string(80, 'x'), std::string(80, 'x')},
      {e80, e80},  // 80 code points, 160 bytes: whole
      {e80 + "é", e80.substr(0, 79 * 2) + "…"},
      {s200, s200.substr(0, 79) + "…"},
      {std::string(78, 'x') + " yz", std::string(78, 'x') + "…"},  // trimmed before the mark
      {" \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanTitle(c.in), c.want) << c.in;
  EXPECT_EQ(clip("abc", 3), "abc");
  EXPECT_EQ(clip("abcd", 3), "ab…");

  // A blank user entry is skipped for the next one, while an empty entry with a file gives the
  // file's name even though a later entry has text.
  struct Derive {
    std::vector<ViewMsg> entries;
    std::string want;
  } derive[] = {
      {{{"assistant", "hello"}, {"user", "  "}, {"user", "why\nslow?"}}, "why slow?"},
      {{{"user", "", {{"report.txt", 12, false}}}, {"user", "later"}}, "report.txt"},
      {{{"error", "boom"}}, "New conversation"},
      {{}, "New conversation"},
  };
  for (const auto& d : derive) EXPECT_EQ(deriveTitle(d.entries), d.want);
}

TEST(SavedChat, DocumentNamesAndIds) {
  EXPECT_EQ(ChatDoc("alice", "c1"), ChatDoc("alice", "c1"));
  EXPECT_NE(ChatDoc("alice", "c1"), ChatDoc("bob", "c1"));
  EXPECT_NE(ChatDoc("alice", "c1"), ChatDoc("alice", " c1"));
  std::string doc = ChatDoc("alice", "../etc");
  EXPECT_TRUE(doc.starts_with("assistant-chat-")) << doc;
  // The prefix, 16 hex digits for the user, a dash, 16 for the chat, and 5 for ".json": the length
  // does not depend on the id, and "../etc" does not reach the name.
  EXPECT_EQ(doc.size(), std::string("assistant-chat-").size() + 16 + 1 + 16 + 5);
  EXPECT_EQ(doc.find("alice"), std::string::npos);
  // Both names carry the same user key: it starts at offset 15 in the chat's name and at 16 in the
  // index's, whose prefix is one letter longer.
  EXPECT_EQ(IndexDoc("alice").substr(0, 32), "assistant-chats-" + doc.substr(15, 16));
  for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{{"a", true},
                                                                 {" a ", true},
                                                                 {"   ", false},
                                                                 {"", false},
                                                                 {std::string(100, 'i'), true},
                                                                 {std::string(101, 'i'), false}}) {
    EXPECT_EQ(ValidChatID(id), ok) << id;
  }
}

TEST(SavedChat, ForDiskDropsImageData) {
  std::vector<Msg> h(2);
  h[0].Role = "user";
  h[0].Text = "look";
  h[0].Images = {{"a.png", "image/png", "AAAA"}, {"b.png", "image/png", "BBBB"}};
  h[1].Role = "assistant";
  h[1].Text = "ok";
  h[1].Calls = {{"t", "x", json::Object()}};
  auto d = ForDisk(h);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Text, "look\n[image not kept with the saved conversation: a.png, b.png]");
  EXPECT_TRUE(d[0].Images.empty());
  // Messages without images pass through whole, tool calls included.
  EXPECT_EQ(d[1].Calls.size(), 1u);
  EXPECT_EQ(h[0].Images.size(), 2u);  // the live history keeps them
}

TEST(SavedChat, AddTurnKeepsTheNewest200) {
  Chat c{"c1", "", "alice"};
  // Must differ from Time{}, which AddTurn reads as a Created not yet set.
  Time t0 = Time{} + 1000h;
  for (int i = 0; i < 101; i++) {
    c.AddTurn(t0 + std::chrono::seconds(i),
              {{"user", "q" + std::to_string(i)}, {"assistant", "answer\n" + std::to_string(i)}});
  }
  // 101 turns of two entries make 202, so q0 and its answer fall off the front.
  EXPECT_EQ(c.View.size(), 200u);
  EXPECT_EQ(c.View.front().Text, "q1");
  EXPECT_EQ(c.Title, "q0");  // derived once, then kept
  EXPECT_EQ(c.Created, t0);
  EXPECT_EQ(c.Updated, t0 + 100s);
  EXPECT_EQ(c.View.back().At, t0 + 100s);
  auto s = c.Summary();
  // The user entries q1 to q100 remain, one fewer than the turns added.
  EXPECT_EQ(s.Turns, 100);
  EXPECT_EQ(s.Preview, "answer 100");
}

TEST(SavedChat, IndexKeeps50NewestFirst) {
  ChatIndex idx{"alice", {}};
  Time t0 = Time{} + 1000h;
  // c0 is the oldest and c49 the newest, a minute apart, and filling up to exactly 50 drops
  // nothing.
  for (int i = 0; i < 50; i++) {
    EXPECT_TRUE(idx.Put({"c" + std::to_string(i), "", t0, t0 + std::chrono::minutes(i)}).empty());
  }
  // The 51st drops the oldest.
  auto dropped = idx.Put({"new", "", t0, t0 + 60min});
  EXPECT_EQ(dropped, std::vector<std::string>{"c0"});
  ASSERT_EQ(idx.Chats.size(), 50u);
  EXPECT_EQ(idx.Chats.front().ID, "new");
  // A second turn of an old chat replaces its entry and moves it up; an equal time stays behind
  // the new summary.
  EXPECT_TRUE(idx.Put({"c5", "", t0, t0 + 60min, 2}).empty());
  EXPECT_EQ(idx.Chats[0].ID, "c5");
  // Both now carry t0 + 60min; c5 leads because it was put last.
  EXPECT_EQ(idx.Chats[1].ID, "new");
  EXPECT_EQ(idx.Chats.size(), 50u);
  EXPECT_TRUE(idx.Retitle("c5", "renamed"));
  EXPECT_EQ(idx.Chats[0].Title, "renamed");
  EXPECT_FALSE(idx.Retitle("zz", "x"));
  EXPECT_TRUE(idx.Remove("c5"));
  EXPECT_FALSE(idx.Remove("c5"));
  EXPECT_EQ(idx.Chats.size(), 49u);
}

}  // namespace
}  // namespace vl::assistant
