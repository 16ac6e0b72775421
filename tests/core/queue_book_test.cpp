// The queue bookkeeping: marks that one stop or start takes, the requeue count that gives up after
// its limit and starts over, and that nothing of one download or queue leaks to another.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/manager/queue_book.hpp"

namespace orvane::core {
namespace {

struct Mark {
  const char* name;
  std::function<void(QueueBook&, const std::string&)> mark;
  std::function<bool(QueueBook&, const std::string&)> take;
};

TEST(QueueBook, AMarkIsTakenOnceAndOnlyByItsDownload) {
  const std::vector<Mark> marks{
      {"requeue on stop", [](QueueBook& b, const std::string& id) { b.requeue_on_stop(id); },
       [](QueueBook& b, const std::string& id) { return b.take_requeue_on_stop(id); }},
      {"restart overwrite", [](QueueBook& b, const std::string& id) { b.mark_restart_overwrite(id); },
       [](QueueBook& b, const std::string& id) { return b.take_restart_overwrite(id); }},
  };
  for (const auto& m : marks) {
    QueueBook book;
    EXPECT_FALSE(m.take(book, "a")) << m.name << ": never marked";
    m.mark(book, "a");
    m.mark(book, "a");
    EXPECT_FALSE(m.take(book, "b")) << m.name;
    EXPECT_TRUE(m.take(book, "a")) << m.name;
    EXPECT_FALSE(m.take(book, "a")) << m.name << ": two marks are one";
  }
}

TEST(QueueBook, RequeuesGiveUpAfterTheLimitAndThenStartOver) {
  QueueBook book;
  std::vector<bool> counted;
  for (int i = 0; i < 8; ++i) counted.push_back(book.count_requeue("a", 3));
  EXPECT_EQ(counted, (std::vector<bool>{true, true, true, false, true, true, true, false}));
  EXPECT_TRUE(book.count_requeue("b", 3)) << "each download counts its own";
  book.count_requeue("a", 3);
  book.count_requeue("a", 3);
  book.clear_requeues("a");
  EXPECT_TRUE(book.count_requeue("a", 3));
  EXPECT_TRUE(book.count_requeue("a", 3));
  EXPECT_TRUE(book.count_requeue("a", 3)) << "a completion clears the count";
}

TEST(QueueBook, CookiesAndStartedQueues) {
  QueueBook book;
  EXPECT_EQ(book.cookies("a"), std::nullopt);
  book.set_cookies("a", "s=1");
  book.set_cookies("a", "s=2");
  EXPECT_EQ(book.cookies("a"), "s=2");
  EXPECT_EQ(book.cookies("b"), std::nullopt);
  book.forget_cookies("a");
  EXPECT_EQ(book.cookies("a"), std::nullopt);

  book.set_started(1, true);
  book.set_started(3, true);
  book.set_started(3, false);
  book.set_started(4, false);
  EXPECT_TRUE(book.started(1));
  EXPECT_FALSE(book.started(3));
  EXPECT_EQ(book.started_queues(), (std::set<std::int64_t>{1}));
}

}  // namespace
}  // namespace orvane::core
