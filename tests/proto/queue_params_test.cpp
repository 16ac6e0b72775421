/*
 * Pins what the record reader accepts for queue, path and schedule parameters, and the exact
 * message for what it refuses. A table sends small JSON texts through one helper that reduces each
 * result to "ok" or the error text. Further tests look at the values read by position and at the
 * written form of two records.
 */
#include <gtest/gtest.h>

#include "proto/queue_params.hpp"

namespace orvane::proto {
namespace {

// The record type appears only as the template argument, so every instance has the same signature
// and one table can hold rows for different records. Callers must name the type explicitly.
template <class R>
std::string read_error(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  auto r = json::read_record<R>(*value);
  return r ? std::string("ok") : r.error().message;
}

TEST(QueueRecords, ReaderMessages) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* params;
    const char* message;  // "ok": read
  };
  // A record may come as an object or as an array. Objects may leave out optional members and
  // carry unknown ones, but arrays need every place filled, so {"id": 3} is read and [3] is
  // refused. A null acts like an object without members. Numbers are not converted: 3.0 is no
  // integer, 9223372036854775808 is one above the i64 maximum, and 256 is one above that of u8.
  const std::vector<Case> cases = {
      {&read_error<QueueIdParams>, "null", "missing field `id`"},
      {&read_error<QueueIdParams>, "[]", "invalid length 0, expected struct QueueIdParams with 1 element"},
      {&read_error<QueueIdParams>, "[1, 2]", "invalid length 2, expected fewer elements in array"},
      {&read_error<QueueIdParams>, R"({"id": 1, "force": true})", "ok"},
      {&read_error<QueueIdParams>, R"({"id": 3.0})", "invalid type: floating point `3.0`, expected i64"},
      {&read_error<QueueIdParams>, R"({"id": true})", "invalid type: boolean `true`, expected i64"},
      {&read_error<QueueIdParams>, R"({"id": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {&read_error<QueueIdParams>, R"("x")", R"(invalid type: string "x", expected struct QueueIdParams)"},
      {&read_error<QueueCreateParams>, "{}", "missing field `name`"},
      {&read_error<QueueCreateParams>, R"({"name": null})", "invalid type: null, expected a string"},
      {&read_error<QueueCreateParams>, R"([""])", "ok"},
      {&read_error<QueueUpdateParams>, R"({"id": 3})", "ok"},
      {&read_error<QueueUpdateParams>, "[3]", "invalid length 1, expected struct QueueUpdateParams with 6 elements"},
      {&read_error<QueueUpdateParams>, "[3, null, null, null, null, null]", "ok"},
      {&read_error<QueueUpdateParams>, R"({"id": 3, "concurrency": -1})", "invalid value: integer `-1`, expected u32"},
      {&read_error<QueueUpdateParams>, R"({"id": 3, "speed_limit": "8"})", R"(invalid type: string "8", expected u64)"},
      // Keys in byte order: `concurrency` is examined before the missing `id` is noticed.
      {&read_error<QueueUpdateParams>, R"({"concurrency": 4.0})", "invalid type: floating point `4.0`, expected u32"},
      {&read_error<PathsParams>, "null", "missing field `paths`"},
      {&read_error<PathsParams>, R"({"paths": []})", "ok"},
      {&read_error<PathsParams>, R"({"paths": "/a"})", R"(invalid type: string "/a", expected a sequence)"},
      {&read_error<PathsParams>, R"({"paths": ["/a", 1]})", "invalid type: integer `1`, expected a string"},
      {&read_error<Schedule>, R"({"queue_id": 1, "days_mask": 127, "enabled": true})", "ok"},
      {&read_error<Schedule>, R"({"queue_id": 1, "days_mask": 256, "enabled": true})",
       "invalid value: integer `256`, expected u8"},
      {&read_error<Schedule>, R"({"queue_id": 1, "enabled": true})", "missing field `days_mask`"},
      {&read_error<Schedule>, R"({"queue_id": 1, "days_mask": 1, "enabled": 1})",
       "invalid type: integer `1`, expected a boolean"},
      {&read_error<Schedule>, R"([1, "02:00", null, 127, null])",
       "invalid length 5, expected struct Schedule with 6 elements"},
      {&read_error<Schedule>, R"([1, "02:00", null, 127, null, true, 0])",
       "invalid length 7, expected fewer elements in array"},
      {&read_error<Schedule>, R"([1, null, null, 127, null, false])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.params), c.message) << c.params;
}

TEST(QueueRecords, PositionalUpdateKeepsTheGivenFields) {
  // The row mixes values that are easily confused: 0 and "" must arrive as given, and only the
  // null in the fourth place becomes an unset optional.
  auto p = json::read_record<QueueUpdateParams>(*json::parse(R"([7, " q ", 0, null, "sleep", ""])"));
  // A fatal check, because the lines below dereference the result.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, 7);
  EXPECT_EQ(p->name, " q ");  // not trimmed by the reader
  EXPECT_EQ(p->concurrency, 0u);
  EXPECT_EQ(p->speed_limit, std::nullopt);
  EXPECT_EQ(p->on_finish, "sleep");
  EXPECT_EQ(p->on_finish_cmd, "");
}

TEST(QueueRecords, ScheduleWritesEveryMemberSorted) {
  // The braces fill members in declared order, beginning with the queue id, whereas the dumped
  // value is sorted by key and so begins with days_mask. Unset optionals are written as null.
  Schedule s{4, "02:00", std::nullopt, 62, std::nullopt, true};
  EXPECT_EQ(json::dump(json::to_json_value(s)),
            R"({"days_mask":62,"enabled":true,"once_date":null,"queue_id":4,"start_time":"02:00","stop_time":null})");
  EXPECT_EQ(json::dump(json::to_json_value(OrphanFile{"/d/a.orvanepart", 12})),
            R"({"path":"/d/a.orvanepart","size":12})");
  // Here the declared order is also the sorted one, path before size, so both writers give the
  // same layout.
  EXPECT_EQ(json::to_json_text(OrphanFile{"/d/a", 1}), R"({"path":"/d/a","size":1})");
}

}  // namespace
}  // namespace orvane::proto
