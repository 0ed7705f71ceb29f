// Throughput of the SQL text digester over a corpus of realistic statements, next to libpg_query's
// normaliser on the same statements when it is installed, and its time over texts that grow
// (with the fitted complexity). Run a Release build:
//   build/src/core/digest/qx_core_digest_benchmark
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/digest/digest.h"

#ifdef QX_HAVE_PG_QUERY
extern "C" {
#include <pg_query.h>
}
#endif

namespace {

using qx::digest::Digest;

// Fifty rounds of six short statements, 300 in all. The number runs from 1000 to 2813, so it has
// four digits throughout and a statement keeps its length from round to round.
std::vector<std::string> Oltp() {
  std::vector<std::string> out;
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(1000 + i * 37);
    out.push_back("SELECT id, name, email FROM users WHERE id = " + n);
    out.push_back("UPDATE accounts SET balance = balance - " + n +
                  ".50, updated_at = now() WHERE id = " + n + " AND version = 3");
    out.push_back("INSERT INTO orders (user_id, total, status, created_at) VALUES (" + n +
                  ", 19.99, 'new', '2024-01-02 10:00:00')");
    out.push_back("DELETE FROM sessions WHERE expires_at < '2024-01-01' AND user_id = " + n);
    out.push_back(
        "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id "
        "WHERE o.status IN ('new', 'paid', 'shipped') AND o.created_at > '2024-03-01' "
        "ORDER BY o.created_at DESC LIMIT 20");
    out.push_back("SELECT count(*) FROM events WHERE tenant_id = " + n +
                  " AND kind = 'click' AND ts BETWEEN 1700000000 AND 1700086400");
  }
  return out;
}

// Ten inserts of 200 rows each, so one long VALUES list makes up nearly the whole text. A
// statement stays below 13,000 bytes.
std::vector<std::string> LongInserts() {
  std::vector<std::string> out;
  for (int s = 0; s < 10; ++s) {
    std::string q = "INSERT INTO metrics (host_id, name, ts, value, tags) VALUES ";
    for (int i = 0; i < 200; ++i) {
      if (i > 0) q += ", ";
      q += '(';
      q += std::to_string(s * 1000 + i);
      q += ", 'cpu.user', ";
      q += std::to_string(1700000000 + i);
      q += ", ";
      q += std::to_string(i * 0.25);
      q += ", 'region=eu,zone=b')";
    }
    out.push_back(q);
  }
  return out;
}

std::vector<std::string> Commented() {
  std::vector<std::string> out;
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    out.push_back("/* app=shop controller=cart action=show request_id=" + n +
                  " */ SELECT p.id, p.title, p.price FROM products p WHERE p.id = " + n +
                  " AND p.active = true");
    // The line feed ends the "--" comment; without it the rest of the statement would belong to
    // the comment and not be digested.
    out.push_back(
        "-- report query\nSELECT date_trunc('day', ts) AS d, sum(amount) FROM payments "
        "/* team=billing */ WHERE merchant_id = " +
        n + " GROUP BY 1 ORDER BY 1");
    out.push_back("SELECT * FROM audit_log /* trace=abc" + n +
                  " */ WHERE actor = 'svc-worker' AND at > now() - interval '1 hour'");
  }
  return out;
}

// The corpora are built on the first call and kept, and the benchmarks take the reference before
// their timed loops, so building is not measured. Index 3 joins fresh copies of the other three,
// 460 statements. The index is not checked and must lie between 0 and 3.
const std::vector<std::string>& Corpus(int which) {
  static const std::vector<std::string> corpora[4] = {Oltp(), LongInserts(), Commented(), [] {
                                                        std::vector<std::string> all = Oltp();
                                                        for (auto& s : LongInserts())
                                                          all.push_back(s);
                                                        for (auto& s : Commented())
                                                          all.push_back(s);
                                                        return all;
                                                      }()};
  return corpora[which];
}

// Labels by corpus index: the order must match that of the array in Corpus.
const char* kNames[] = {"oltp", "long_insert_values", "comments_and_tags", "all"};

void BM_Digest(benchmark::State& state) {
  const auto& corpus = Corpus(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (const auto& s : corpus) bytes += s.size();
  std::string buf;
  // Room for the longest statement, so that the assign in the timed loop need not allocate.
  buf.reserve(1 << 16);
  for (auto _ : state) {
    for (const auto& s : corpus) {
      // Digest overwrites its buffer, so each statement is copied in afresh; the copy is part of
      // the measured time.
      buf.assign(s);
      auto r = Digest(buf, qx::digest::FlagCollectComments);
      benchmark::DoNotOptimize(r.Digest.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_Digest)->DenseRange(0, 3);

// Texts that grow in one direction: statements, nesting and distinct groups. The fitted
// complexity of each should stay O(N).
std::string Grown(int shape, int n) {
  std::string out;
  switch (shape) {
    case 0:
      for (int i = 0; i < n; ++i) out += "select 1;";
      break;
    case 1:
      // Each repeat opens two sub-selects and closes neither, so n repeats nest 2n deep.
      for (int i = 0; i < n; ++i) out += "(select a from t where x in (select ";
      break;
    default:
      out = "select ";
      for (int i = 0; i < n; ++i) {
        out += "(c";
        // Writes i as four base-26 letters, highest place first: 27 gives aabb, hence the group
        // (caabb). Groups stay distinct up to 26^4 = 456,976, and having no digits they are not
        // made alike by number replacement.
        for (int k = 26 * 26 * 26; k > 0; k /= 26) out += static_cast<char>('a' + i / k % 26);
        out += ") + ";
      }
      out += "1";
  }
  return out;
}

const char* kShapes[] = {"statements", "nesting", "groups"};

void BM_DigestGrowth(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const std::string text = Grown(shape, static_cast<int>(state.range(1)));
  std::string buf;
  for (auto _ : state) {
    buf = text;
    auto r = Digest(buf, 0);
    benchmark::DoNotOptimize(r.Digest.data());
  }
  // The fit is made over n, the number of repeats. A repeat has a fixed length, so time linear in
  // n is also linear in bytes.
  state.SetComplexityN(state.range(1));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(kShapes[shape]);
}
// Each shape is registered on its own, because the complexity is fitted over the runs of one
// registration and mixing shapes would blur it.
BENCHMARK(BM_DigestGrowth)
    ->ArgsProduct({{0}, benchmark::CreateRange(1000, 64000, 4)})
    ->Complexity(benchmark::oN);
// A nesting repeat has 36 bytes against 9 for a statement, so 16,000 of them make the same 576,000
// bytes as 64,000 statements.
BENCHMARK(BM_DigestGrowth)
    ->ArgsProduct({{1}, benchmark::CreateRange(250, 16000, 4)})
    ->Complexity(benchmark::oN);
BENCHMARK(BM_DigestGrowth)
    ->ArgsProduct({{2}, benchmark::CreateRange(1000, 64000, 4)})
    ->Complexity(benchmark::oN);

#ifdef QX_HAVE_PG_QUERY
// Reads the corpus strings directly, without the copy that BM_Digest times, but its time includes
// freeing each result. The corpora and the byte and item counts are the same, so the rates can be
// set side by side.
void BM_PgQueryNormalize(benchmark::State& state) {
  const auto& corpus = Corpus(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (const auto& s : corpus) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : corpus) {
      PgQueryNormalizeResult r = pg_query_normalize(s.c_str());
      benchmark::DoNotOptimize(r.normalized_query);
      pg_query_free_normalize_result(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_PgQueryNormalize)->DenseRange(0, 3);
#endif

}  // namespace
