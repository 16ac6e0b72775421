// Writing and reading the records the engine sends most: one download, and a page of 10,000.

#include <benchmark/benchmark.h>

#include "base/json/record.hpp"
#include "proto/records.hpp"

namespace {

using namespace orvane;

// Times turning records into JSON and back, for a single record and for a large page. The inputs
// are built from an index alone, so every run handles the same data, and they are prepared before
// the timed loop so that their cost stays out of the figures. Writing a single record is timed by
// two routes, through a json::Value and straight to text. For the page, reading is timed both with
// and without the step from parsed value to record.
proto::Download make_download(int i) {
  proto::Download d;
  // Starting from 100000000000 keeps the last group at 12 digits: i = 1 gives 100000000001, and
  // the whole id has the 36 characters of a UUID.
  d.id = "0190a5c8-7d3e-7b41-9c2a-" + std::to_string(100000000000 + i);
  d.url = "https://mirror.example.test/releases/" + std::to_string(i) + "/image.iso";
  d.final_url = d.url + "?sig=abcdef";
  d.filename = "image-" + std::to_string(i) + ".iso";
  d.dir = "/home/user/Downloads/ORVANE/Programs";
  // Larger than 32 bits can hold, so the number is written and read at the length of a real large
  // file's size.
  d.size = 4'700'000'000ull + i;
  d.downloaded = 1'000'000ull * i;
  d.state = proto::DownloadState::Downloading;
  d.mime = "application/x-iso9660-image";
  d.resumable = true;
  d.category_id = 3;
  d.queue_id = 1;
  d.connections = 8;
  d.added_at = 1'718'000'000'000 + i;
  d.queue_order = i;
  d.mirrors = {"https://m1.example.test/image.iso"};
  return d;
}

proto::ListResult make_page(int n) {
  proto::ListResult page;
  for (int i = 0; i < n; ++i) page.items.push_back(make_download(i));
  page.total = static_cast<std::uint64_t>(n);
  return page;
}

void BM_DownloadValueWrite(benchmark::State& state) {
  const auto d = make_download(1);
  for (auto _ : state) benchmark::DoNotOptimize(json::dump(json::to_json_value(d)));
}
BENCHMARK(BM_DownloadValueWrite);

void BM_DownloadTextWrite(benchmark::State& state) {
  const auto d = make_download(1);
  for (auto _ : state) benchmark::DoNotOptimize(json::to_json_text(d));
}
BENCHMARK(BM_DownloadTextWrite);

void BM_DownloadRead(benchmark::State& state) {
  const std::string text = json::dump(json::to_json_value(make_download(1)));
  for (auto _ : state) {
    auto v = json::parse(text);
    // Dereferenced without a check because the text was written by json::dump just above.
    benchmark::DoNotOptimize(json::read_record<proto::Download>(*v));
  }
}
BENCHMARK(BM_DownloadRead);

void BM_ListResultWrite(benchmark::State& state) {
  const auto page = make_page(10'000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = json::dump(json::to_json_value(page));
    // The page does not change, so the size from the last pass holds for all of them and can be
    // multiplied by the iterations below.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ListResultWrite)->Unit(benchmark::kMillisecond);

void BM_ListResultRead(benchmark::State& state) {
  const std::string text = json::dump(json::to_json_value(make_page(10'000)));
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(json::read_record<proto::ListResult>(*v));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ListResultRead)->Unit(benchmark::kMillisecond);

// Same text as BM_ListResultRead but without read_record; the difference between the two times is
// roughly what filling the records costs.
void BM_ListResultParseOnly(benchmark::State& state) {
  const std::string text = json::dump(json::to_json_value(make_page(10'000)));
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ListResultParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
