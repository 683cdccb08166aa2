/*
 * Runs statements on PostgreSQL through libpq's non-blocking calls, so that waits for the server
 * can end with the caller's Context. A Conn sends a statement, flushes it, waits until a result
 * can be read without blocking and reads on until libpq gives a null result; only then does it
 * take the next statement. When the context ends, the server is asked to cancel and its remaining
 * answer is read and dropped; a server that stays silent gets the connection marked broken_. Pool
 * lends connections out and keeps the healthy ones for reuse. Server errors carry their SQLSTATE
 * as an error code, which SQLState finds again.
 */
#include "pg/pg.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/format.h"
#include "base/hash.h"
#include "base/peer.h"
#include "base/strings.h"

namespace vl::pg {
namespace {

// SQLSTATE codes travel as error codes of their own category: five characters of [0-9A-Z]
// packed as a base-36 number.
class SQLStateCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlstate"; }
  std::string message(int v) const override { return Unpack(v); }
  // "23505" becomes 2*36^4 + 3*36^3 + 5*36^2 + 0*36 + 5 = 3505685, plus one. Five characters stay
  // below 36^5, about 60 million, so an int holds them. A character outside the set counts as 0
  // and would not survive the way back.
  static int Pack(std::string_view s) {
    int v = 0;
    for (char c : s) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'Z') ? c - 'A' + 10 : 0;
      v = v * 36 + d;
    }
    return v + 1;  // never zero: a zero code means "no code"
  }
  // Digits are taken from the right and the string starts as five zeros, so leading zeros come
  // back: "00000" is packed as 1 and unpacked whole.
  static std::string Unpack(int v) {
    v -= 1;
    std::string s(5, '0');
    for (int i = 4; i >= 0; --i) {
      int d = v % 36;
      v /= 36;
      s[static_cast<size_t>(i)] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
    }
    return s;
  }
};
const SQLStateCategory& Category() {
  // There must be a single instance, because error categories are compared by address.
  static const SQLStateCategory c;
  return c;
}

std::string ConnMessage(pg_conn* c) {
  // A null connection is what libpq gives when it cannot allocate one. Its messages end in a
  // newline, which is cut off so that they can be embedded in other text.
  std::string m = c ? PQerrorMessage(c) : "out of memory";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// The error of a failed result: "ERROR: text (SQLSTATE xxxxx)" as servers are usually quoted.
Error ResultError(const PGresult* r, pg_conn* c) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  // The non-localized severity stays in English whatever language the server's messages are in.
  // Servers too old to send it leave it null, and "ERROR" is used.
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  // Without a primary message the result has nothing of its own to quote, so the connection's
  // message is used and no code is attached.
  if (!msg) return Error(ConnMessage(c));
  std::string text = Sprintf("%s: %s", sev ? sev : "ERROR", msg);
  if (state && std::string_view(state).size() == 5) {
    text += Sprintf(" (SQLSTATE %s)", state);
    return Error(text, std::error_code(SQLStateCategory::Pack(state), Category()));
  }
  return Error(text);
}

struct ResultFree {
  // Values and column names read from a result point into it, so they have to be used or copied
  // before this runs.
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

bool IsDigitsOnly(std::string_view s) {
  // The check for empty is needed because all_of is true for no characters at all.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<int> PoolSize(std::string_view v) {
  // At most six digits keep std::stoi within its range, so it cannot throw. The accepted sizes are
  // 1 to 999999; "0" is refused by the last test.
  if (!IsDigitsOnly(v) || v.size() > 6 || std::stoi(std::string(v)) < 1) {
    return Fail(Sprintf("cannot parse pool_max_conns: %q is not a positive integer", v));
  }
  return std::stoi(std::string(v));
}

}  // namespace

std::string EpochMicros(std::string_view column) {
  // The column goes into the SQL as it stands, so it must be an expression written by the program.
  // floor rounds times before 1970 down too, and a NULL column stays NULL, which Row::Int reads as
  // 0.
  return Sprintf("floor(extract(epoch from %s) * 1000000)::bigint", column);
}

Time FromEpochMicros(int64_t micros) {
  // 1500000 gives 1 second and 500000000 nanoseconds. Division truncates towards zero, so before
  // 1970 both parts are negative or zero: -1500000 gives -1 and -500000000.
  return FromUnix(micros / 1000000, (micros % 1000000) * 1000);
}

// Walks from the outermost error to its causes and gives the first SQLSTATE met, or an empty
// string when no link carries one.
std::string SQLState(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    // code() searches the chain itself; look at each link's own category.
    auto c = e->code();
    // A zero code counts as none here, which is why Pack adds one.
    if (c && &c.category() == &Category()) return Category().message(c.value());
  }
  return "";
}

// Looks through the causes as well, so a server error wrapped in another one is still recognised.
bool IsUniqueViolation(const Error& err) { return SQLState(err) == "23505"; }

// NULL and the empty string look the same here. The reference points into the row, or to a static
// empty string for NULL, so it must not outlive the row. An index past the last column throws.
const std::string& Row::Text(size_t i) const {
  static const std::string kEmpty;
  const auto& v = values_.at(i);
  return v ? *v : kEmpty;
}

// Moves the text out instead of copying it. The column is still not NULL afterwards but its
// content is unspecified, so take each column once and do not read it again.
std::string Row::TakeText(size_t i) {
  auto& v = values_.at(i);
  return v ? std::move(*v) : std::string();
}

// Results are asked for as text, where a bytea arrives in hex: "\x4142" gives "AB". Hex that
// cannot be decoded gives an empty string, and text without the prefix is returned unchanged.
std::string Row::Bytes(size_t i) const {
  const std::string& t = Text(i);
  if (t.size() >= 2 && t[0] == '\\' && t[1] == 'x') {
    auto d = HexDecode(std::string_view(t).substr(2));
    return d ? *d : std::string();
  }
  return t;
}

int64_t Row::Int(size_t i) const {
  const std::string& t = Text(i);
  // NULL and empty text give 0. Text that does not start with a number makes std::stoll throw, and
  // it stops at the first character that does not belong: "12.5" gives 12.
  return t.empty() ? 0 : std::stoll(t);
}

// ---- DSN ------------------------------------------------------------------------------------

Result<Settings> ParseDSN(std::string_view dsn) {
  // pool_max_conns belongs to the pool and libpq would refuse it as an unknown option, so both
  // branches take it out of the string before libpq checks the rest.
  Settings s;
  std::string text(TrimSpace(dsn));
  if (text.starts_with("postgres://") || text.starts_with("postgresql://")) {
    auto q = text.find('?');
    if (q != std::string::npos) {
      std::string base = text.substr(0, q);
      std::string frag;
      std::string query = text.substr(q + 1);
      if (auto h = query.find('#'); h != std::string::npos) {
        // The fragment is set aside with its '#' and put back after the shortened query, so it
        // does not end up in the last parameter's value.
        frag = query.substr(h);
        query.resize(h);
      }
      std::vector<std::string> kept;
      for (auto& part : Split(query, "&")) {
        std::string_view k, v;
        if (Cut(part, "=", &k, &v) && k == "pool_max_conns") {
          auto n = PoolSize(v);
          if (!n) return Fail(n.error());
          // When the setting is repeated the last one wins.
          s.max_conns = *n;
          continue;
        }
        if (!part.empty()) kept.push_back(std::string(part));
      }
      text = base;
      if (!kept.empty()) text += "?" + Join(kept, "&");
      text += frag;
    }
  } else {
    // key=value pairs separated by blanks; values may be single-quoted with backslash escapes.
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= text.size()) break;
      size_t start = i;
      // A key ends at '=' or at a blank, and blanks on both sides of the '=' are accepted, so
      // "host = x" is read like "host=x".
      while (i < text.size() && text[i] != '=' &&
             !std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
      std::string key = text.substr(start, i - start);
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= text.size() || text[i] != '=') {
        return Fail(Sprintf("missing \"=\" after %q in connection info string", key));
      }
      ++i;
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      std::string value;
      // Remembers where the value begins as written, opening quote included. The unescaped copy in
      // value serves only pool_max_conns; the raw text is what is passed on.
      size_t vstart = i;
      if (i < text.size() && text[i] == '\'') {
        ++i;
        bool closed = false;
        while (i < text.size()) {
          // The character after a backslash is taken literally, so \' does not close the value.
          if (text[i] == '\\' && i + 1 < text.size()) {
            value += text[i + 1];
            i += 2;
            continue;
          }
          if (text[i] == '\'') {
            closed = true;
            ++i;
            break;
          }
          value += text[i++];
        }
        if (!closed) return Fail("unterminated quoted string in connection info string");
      } else {
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
          // Outside quotes a backslash also makes the next character literal, even a blank. One at
          // the very end has nothing to escape and is kept.
          if (text[i] == '\\' && i + 1 < text.size()) ++i;
          value += text[i++];
        }
      }
      if (key == "pool_max_conns") {
        auto n = PoolSize(value);
        if (!n) return Fail(n.error());
        s.max_conns = *n;
        continue;
      }
      if (!out.empty()) out += ' ';
      // Copies the value with its own quotes and escapes, so that libpq undoes them exactly once.
      // "host = 'a b' pool_max_conns=4" becomes "host='a b'".
      out += key + "=" + text.substr(vstart, i - vstart);
    }
    text = out;
  }
  char* err = nullptr;
  // Parsed only to find mistakes early: the options are freed again and the text itself is kept.
  // The message in err belongs to libpq's allocator and must go back through PQfreemem; it can be
  // null when memory ran out.
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (!opts) {
    std::string m = err ? err : "invalid connection string";
    if (err) PQfreemem(err);
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return Fail(m);
  }
  PQconninfoFree(opts);
  s.conninfo = text;
  return s;
}

// ---- Conn -----------------------------------------------------------------------------------

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const std::string& conninfo) {
  pg_conn* c = PQconnectStart(conninfo.c_str());
  if (!c) return Fail("out of memory");
  // The connection gets its owner before its status is looked at, because libpq wants PQfinish
  // even after a failed start.
  std::unique_ptr<Conn> conn(new Conn(c));
  if (PQstatus(c) == CONNECTION_BAD) return Fail(ConnMessage(c));
  // libpq's rule for the first round is to act as if the last poll had asked for writing.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return Fail(ConnMessage(c));
    // Wait asks libpq for the socket anew each time, which matters because it may change between
    // polls, for example when the next host is tried.
    if (auto w = conn->Wait(ctx, st == PGRES_POLLING_WRITING); !w) return Fail(w.error());
    st = PQconnectPoll(c);
  }
  // From here on sending does not block: what does not fit stays in libpq's buffer, and
  // FlushQueued has to push it out.
  if (PQsetnonblocking(c, 1) != 0) return Fail(ConnMessage(c));
  return conn;
}

Conn::~Conn() {
  if (conn_) PQfinish(conn_);
}

bool Conn::Healthy() const {
  // This is the condition for going back into the pool. A connection still inside a transaction or
  // with results unread is not idle and is closed instead of being handed to someone else. Nothing
  // is sent to the server to find out.
  return !broken_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Conn::Gone() const {
  // libpq's status changes only when it uses the socket, so the socket itself is asked too whether
  // the other side has closed it.
  return broken_ || PQstatus(conn_) != CONNECTION_OK || PeerClosed(PQsocket(conn_));
}

bool Conn::InTransaction() const {
  PGTransactionStatusType t = PQtransactionStatus(conn_);
  // A failed transaction still counts, since it lasts until a rollback, and so does a statement in
  // progress. A lost connection has an unknown state and counts as none.
  return t == PQTRANS_INTRANS || t == PQTRANS_INERROR || t == PQTRANS_ACTIVE;
}

// Waits until the socket is ready, in slices so that a cancelled context is noticed.
Result<void> Conn::Wait(const Context& ctx, bool for_write) {
  int fd = PQsocket(conn_);
  if (fd < 0) return Fail(ConnMessage(conn_));
  for (;;) {
    if (ctx.Done()) return Fail(*ctx.Err());
    int ms = 100;
    if (auto left = ctx.Remaining()) {
      auto l = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
      // A wait lasts 100 ms at most and less when the deadline is nearer: with 30 ms left it is
      // 30. Under 1 ms the slice is 0, and the loop goes round until the context reports its end.
      ms = static_cast<int>(std::clamp<int64_t>(l, 0, 100));
    }
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, ms);
    // Ready includes a hang-up or a socket error; the libpq call that follows finds out and
    // reports it.
    if (n > 0) return {};
    // An interrupting signal is no failure: the loop checks the context and polls again.
    if (n < 0 && errno != EINTR) return Fail(Error::FromErrno("poll", errno));
  }
}

// Sends the cancel request over a separate connection, as the protocol has it, and blocks while
// doing so. Its outcome is ignored: the request may come too late, so whether the statement
// stopped shows only in the results, which still have to be read.
void Conn::Cancel() {
  PGcancel* c = PQgetCancel(conn_);
  if (!c) return;
  char buf[256];
  PQcancel(c, buf, sizeof buf);
  PQfreeCancel(c);
}

Result<void> Conn::FlushQueued(const Context& ctx) {
  for (;;) {
    // 0 means that everything went out, 1 that data is left because the socket would have blocked,
    // and a negative value that sending failed.
    int f = PQflush(conn_);
    if (f == 0) return {};
    // A statement sent in part leaves the connection unusable.
    if (f < 0) {
      broken_ = true;
      return Fail(ConnMessage(conn_));
    }
    if (auto w = Wait(ctx, true); !w) {
      Cancel();
      broken_ = true;
      return Fail(w.error());
    }
  }
}

// Waits until PQgetResult can answer without blocking. ctx_err is kept by the caller across calls:
// once set, later calls no longer look at the context and just read what is left. stopped gives
// the same behaviour when the caller has cancelled by itself. kSilent has marked the connection
// broken already, while kInputError leaves that to the caller.
Conn::Ready Conn::AwaitResult(const Context& ctx, std::optional<Error>& ctx_err, bool stopped) {
  while (PQisBusy(conn_)) {
    if (!ctx_err && !stopped) {
      if (auto w = Wait(ctx, false); !w) {
        // The server stops the statement; its answer is still read, so the connection stays
        // usable.
        ctx_err = w.error();
        Cancel();
        continue;
      }
    } else {
      // Cancelled: what the server still sends is read and dropped; a server that does not
      // answer leaves the connection broken, and the pool drops it.
      pollfd p{PQsocket(conn_), POLLIN, 0};
      // The five seconds start again whenever something arrives, so a server that is still sending
      // gets longer than that in total.
      if (::poll(&p, 1, 5000) <= 0) {
        broken_ = true;
        return Ready::kSilent;
      }
    }
    if (!PQconsumeInput(conn_)) return Ready::kInputError;
  }
  return Ready::kYes;
}

// Reads to the null result even after an error, because libpq accepts no new command before that.
// Rows of several results end up in one list.
Result<Rows> Conn::Collect(const Context& ctx, bool script) {
  // Flush what is queued, then read every result of the command.
  if (auto sent = FlushQueued(ctx); !sent) return Fail(sent.error());
  Rows rows;
  std::optional<Error> first;
  std::optional<Error> ctx_err;
  for (;;) {
    if (auto ready = AwaitResult(ctx, ctx_err); ready == Ready::kSilent) {
      return Fail(*ctx_err);
    } else if (ready == Ready::kInputError) {
      return Fail(ConnMessage(conn_));
    }
    ResultPtr r(PQgetResult(conn_));
    if (!r) break;
    auto st = PQresultStatus(r.get());
    if (st == PGRES_TUPLES_OK || st == PGRES_SINGLE_TUPLE) {
      // In a script, rows that follow an error are dropped.
      if (!script || !first) {
        int nr = PQntuples(r.get()), nf = PQnfields(r.get());
        for (int i = 0; i < nr; ++i) {
          std::vector<std::optional<std::string>> v;
          v.reserve(static_cast<size_t>(nf));
          for (int j = 0; j < nf; ++j) {
            if (PQgetisnull(r.get(), i, j)) {
              // NULL becomes an empty optional, which keeps it apart from an empty string.
              v.emplace_back();
            } else {
              v.emplace_back(std::string(PQgetvalue(r.get(), i, j),
                                         static_cast<size_t>(PQgetlength(r.get(), i, j))));
            }
          }
          rows.rows.emplace_back(std::move(v));
        }
      }
    } else if (st == PGRES_COMMAND_OK) {
      const char* n = PQcmdTuples(r.get());
      // Commands without a row count, such as CREATE TABLE, give an empty text and leave the
      // number alone, so in a script the last count stands.
      if (n && *n) rows.affected = std::stoll(n);
    } else if (st == PGRES_EMPTY_QUERY) {
    } else if (!first) {
      first = ResultError(r.get(), conn_);
    }
  }
  // The context's error comes first: after a cancel the server reports an error too, but that is
  // only the consequence.
  if (ctx_err) return Fail(*ctx_err);
  if (first) return Fail(*first);
  return rows;
}

Result<Rows> Conn::Query(const Context& ctx, std::string_view sql, const RawParams& params) {
  if (ctx.Done()) return Fail(*ctx.Err());
  std::string text(sql);
  // Types are passed on only when there is one for each parameter; otherwise null lets the server
  // infer them.
  const Oid* types = params.types.size() == params.size() && !params.types.empty()
                         ? reinterpret_cast<const Oid*>(params.types.data())
                         : nullptr;
  // The parameters go separately from the SQL, and this way of sending allows one statement per
  // call. libpq copies the values into its buffer, so they are needed only until the call returns.
  // The final 0 asks for results as text.
  if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()), types,
                         params.values.data(), params.lengths.data(), params.formats.data(), 0)) {
    return Fail(ConnMessage(conn_));
  }
  return Collect(ctx, false);
}

Result<void> Conn::Prepare(const Context& ctx, const std::string& name, std::string_view sql,
                           const std::vector<uint32_t>& types) {
  if (ctx.Done()) return Fail(*ctx.Err());
  std::string text(sql);
  // Lets the vector of uint32_t be passed as an array of Oid without copying it.
  static_assert(sizeof(Oid) == sizeof(uint32_t));
  // The prepared name is known to this connection alone, so ExecPrepared must run on the same one.
  if (!PQsendPrepare(conn_, name.c_str(), text.c_str(), static_cast<int>(types.size()),
                     types.empty() ? nullptr : reinterpret_cast<const Oid*>(types.data()))) {
    return Fail(ConnMessage(conn_));
  }
  if (auto r = Collect(ctx, false); !r) return Fail(r.error());
  return {};
}

Result<Rows> Conn::ExecPrepared(const Context& ctx, const std::string& name,
                                const RawParams& params) {
  if (ctx.Done()) return Fail(*ctx.Err());
  if (!PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                           params.values.data(), params.lengths.data(), params.formats.data(), 0)) {
    return Fail(ConnMessage(conn_));
  }
  return Collect(ctx, false);
}

namespace {

// Sends one statement with its parameters, each as text or binary as it says.
bool SendQueryParams(pg_conn* c, std::string_view sql, const Params& params) {
  // The arrays only point at the strings in params, which must live until the send call returns. A
  // null pointer means NULL. libpq uses the length for binary values and relies on the ending zero
  // for text, which a std::string provides.
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const auto& p : params) {
    values.push_back(p.value ? p.value->data() : nullptr);
    lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
    formats.push_back(p.binary ? 1 : 0);
  }
  std::string text(sql);
  return PQsendQueryParams(c, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                           lengths.data(), formats.data(), 0) != 0;
}

}  // namespace

Result<Rows> Conn::Query(const Context& ctx, std::string_view sql, const Params& params) {
  if (ctx.Done()) return Fail(*ctx.Err());
  if (!SendQueryParams(conn_, sql, params)) return Fail(ConnMessage(conn_));
  return Collect(ctx, false);
}

Result<void> Conn::ExecScript(const Context& ctx, std::string_view sql) {
  if (ctx.Done()) return Fail(*ctx.Err());
  std::string text(sql);
  // The simple protocol takes several statements separated by semicolons. Unless the script has
  // its own BEGIN, the server runs them as one transaction and skips the rest after an error.
  if (!PQsendQuery(conn_, text.c_str())) return Fail(ConnMessage(conn_));
  auto r = Collect(ctx, true);
  if (!r) return Fail(r.error());
  return {};
}

// Runs fn between BEGIN and COMMIT on this connection, and rolls back when it returns an error. fn
// must pass on the error of a failed statement: PostgreSQL answers COMMIT in a failed transaction
// with a rollback and no error.
Result<void> Conn::Transaction(const Context& ctx, const std::function<Result<void>(Conn&)>& fn) {
  if (auto b = Query(ctx, "BEGIN"); !b) return Fail(b.error());
  auto rollback = [&] {
    // The caller's context may be the reason for the failure; the rollback must still run.
    (void)Query(Context::Background(), "ROLLBACK");
  };
  auto r = fn(*this);
  if (!r) {
    rollback();
    return r;
  }
  auto c = Query(ctx, "COMMIT");
  if (!c) {
    // If the failed COMMIT already ended the transaction, this brings only a warning.
    rollback();
    return Fail(c.error());
  }
  return {};
}

// Hands results to the handler as they arrive instead of collecting them. Without params the
// simple protocol is used and sql may hold several statements; with them it must be a single one.
Result<void> Conn::Stream(const Context& ctx, std::string_view sql, const Params* params,
                          const StreamHandler& handler, bool row_by_row) {
  if (ctx.Done()) return Fail(*ctx.Err());
  std::string text(sql);
  int sent = 0;
  if (params) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const auto& p : *params) {
      values.push_back(p.value ? p.value->data() : nullptr);
      lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
      formats.push_back(p.binary ? 1 : 0);
    }
    sent = PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params->size()), nullptr,
                             values.data(), lengths.data(), formats.data(), 0);
  } else {
    sent = PQsendQuery(conn_, text.c_str());
  }
  if (!sent) return Fail(ConnMessage(conn_));
  // libpq accepts this mode only right after sending, before the first result is read.
  if (row_by_row && !PQsetSingleRowMode(conn_)) return Fail("cannot read the result row by row");
  if (auto sent = FlushQueued(ctx); !sent) return Fail(sent.error());
  std::optional<Error> first;
  std::optional<Error> ctx_err;
  bool stopped = false;    // the caller has seen enough; the rest is cancelled
  bool in_result = false;  // columns of the current result were handed over
  for (;;) {
    if (auto ready = AwaitResult(ctx, ctx_err, stopped); ready == Ready::kSilent) {
      if (ctx_err) return Fail(*ctx_err);
      return {};
    } else if (ready == Ready::kInputError) {
      return Fail(ConnMessage(conn_));
    }
    ResultPtr r(PQgetResult(conn_));
    if (!r) break;
    // After a stop or the context's end results are still fetched to the last one, but not looked
    // at. The error that the cancel causes is therefore not recorded, and a caller who stopped
    // gets success.
    if (stopped || ctx_err) continue;
    auto st = PQresultStatus(r.get());
    if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
      int nf = PQnfields(r.get());
      // Row by row, each row comes as a result of its own; the flag makes sure the columns are
      // announced once per statement and not once per row.
      if (!in_result) {
        in_result = true;
        if (handler.columns) {
          std::vector<Field> fields;
          for (int j = 0; j < nf; ++j) {
            fields.push_back({PQfname(r.get(), j), static_cast<uint32_t>(PQftype(r.get(), j))});
          }
          handler.columns(fields);
        }
      }
      // One row in row-by-row mode; a whole result's rows otherwise (none at the end of a
      // row-by-row result).
      const int nr = PQntuples(r.get());
      if (handler.cells) {
        std::vector<std::string_view> cells(static_cast<size_t>(nf));
        // A plain array, because the handler gets a pointer to bool and std::vector<bool> has none
        // to give.
        std::unique_ptr<bool[]> nulls(new bool[static_cast<size_t>(nf) + 1]);
        for (int i = 0; i < nr && !stopped; ++i) {
          for (int j = 0; j < nf; ++j) {
            nulls[static_cast<size_t>(j)] = PQgetisnull(r.get(), i, j) != 0;
            // The views point into the result and are valid only during the call. For NULL the
            // view is empty, so the handler has to look at nulls to tell it from an empty string.
            cells[static_cast<size_t>(j)] = std::string_view(
                PQgetvalue(r.get(), i, j), static_cast<size_t>(PQgetlength(r.get(), i, j)));
          }
          if (!handler.cells(cells.data(), nulls.get())) {
            stopped = true;
            if (st == PGRES_SINGLE_TUPLE) Cancel();
          }
        }
      }
      // Used only when there is no cells handler: each row is copied into a Row, which the handler
      // may keep.
      for (int i = 0; i < nr && !stopped && !handler.cells; ++i) {
        std::vector<std::optional<std::string>> v;
        v.reserve(static_cast<size_t>(nf));
        for (int j = 0; j < nf; ++j) {
          if (PQgetisnull(r.get(), i, j)) {
            v.emplace_back();
          } else {
            v.emplace_back(std::string(PQgetvalue(r.get(), i, j),
                                       static_cast<size_t>(PQgetlength(r.get(), i, j))));
          }
        }
        Row row(std::move(v));
        if (handler.row && !handler.row(row)) {
          stopped = true;
          // A whole result is already read: nothing is left to cancel.
          if (st == PGRES_SINGLE_TUPLE) Cancel();
        }
      }
      if (st == PGRES_TUPLES_OK) in_result = false;  // the end of this statement's rows
    } else if (st == PGRES_COMMAND_OK) {
      const char* n = PQcmdTuples(r.get());
      // Commands that report no count are passed on with 0.
      int64_t affected = (n && *n) ? std::stoll(n) : 0;
      if (handler.command) handler.command(PQcmdStatus(r.get()), affected);
    } else if (st == PGRES_EMPTY_QUERY) {
    } else if (!first) {
      first = ResultError(r.get(), conn_);
    }
  }
  if (ctx_err) return Fail(*ctx_err);
  if (first) return Fail(*first);
  return {};
}

// Sends the statements in one go with a single sync at the end, saving a round trip for each.
// Unless they control transactions themselves, they form one transaction: after an error the
// server skips the rest. Rows reach the handler only from statements with an index from
// stream_from up to, but not including, stream_to.
Result<void> Conn::Pipeline(const Context& ctx, const std::vector<std::string>& statements,
                            size_t stream_from, size_t stream_to, const StreamHandler& handler,
                            size_t* failed_at) {
  // The number of statements means that no particular one failed, and it stays that way when
  // sending or the connection fails.
  if (failed_at) *failed_at = statements.size();
  if (ctx.Done()) return Fail(*ctx.Err());
  if (!PQenterPipelineMode(conn_)) return Fail(ConnMessage(conn_));
  // Leaves pipeline mode on every way out once nothing is pending, so later statements go the
  // usual way.
  struct Leave {
    pg_conn* c;
    ~Leave() { PQexitPipelineMode(c); }
  } leave{conn_};
  for (const auto& sql : statements) {
    if (!PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      // Earlier statements may be queued already without the sync that ends them, so the
      // connection cannot be brought back to a known state.
      broken_ = true;
      return Fail(ConnMessage(conn_));
    }
  }
  if (!PQpipelineSync(conn_)) {
    broken_ = true;
    return Fail(ConnMessage(conn_));
  }
  if (auto sent = FlushQueued(ctx); !sent) return Fail(sent.error());
  std::optional<Error> first;
  std::optional<Error> ctx_err;
  bool stopped = false;  // the handler has seen enough rows
  bool columns = false;  // the columns were handed over
  std::vector<std::string_view> cells;
  std::unique_ptr<bool[]> nulls;
  // Results come statement by statement, each run of them ended by a null one, and the sync's
  // own result last.
  size_t step = 0;
  for (;;) {
    if (auto ready = AwaitResult(ctx, ctx_err); ready == Ready::kSilent) {
      return Fail(*ctx_err);
    } else if (ready == Ready::kInputError) {
      broken_ = true;
      return Fail(ConnMessage(conn_));
    }
    ResultPtr r(PQgetResult(conn_));
    if (!r) {
      // A lost connection ends the results without their sync.
      if (PQstatus(conn_) == CONNECTION_BAD || ++step > statements.size()) {
        broken_ = true;
        if (ctx_err) return Fail(*ctx_err);
        if (first) return Fail(*first);
        return Fail(ConnMessage(conn_));
      }
      continue;
    }
    auto st = PQresultStatus(r.get());
    if (st == PGRES_PIPELINE_SYNC) break;
    if (st == PGRES_TUPLES_OK) {
      // Skipping does not shorten the reading: the results still have to be fetched up to the
      // sync.
      if (ctx_err || first || step < stream_from || step >= stream_to) continue;
      const int nf = PQnfields(r.get());
      if (!columns) {
        columns = true;
        if (handler.columns) {
          std::vector<Field> fields;
          for (int j = 0; j < nf; ++j) {
            fields.push_back({PQfname(r.get(), j), static_cast<uint32_t>(PQftype(r.get(), j))});
          }
          handler.columns(fields);
        }
        // Sized once from the first streamed result, so the statements in the range must give the
        // same number of columns.
        cells.resize(static_cast<size_t>(nf));
        nulls.reset(new bool[static_cast<size_t>(nf) + 1]);
      }
      const int nr = PQntuples(r.get());
      for (int i = 0; i < nr && !stopped && handler.cells; ++i) {
        for (int j = 0; j < nf; ++j) {
          nulls[static_cast<size_t>(j)] = PQgetisnull(r.get(), i, j) != 0;
          cells[static_cast<size_t>(j)] = std::string_view(
              PQgetvalue(r.get(), i, j), static_cast<size_t>(PQgetlength(r.get(), i, j)));
        }
        // Unlike in Stream, a stop cancels nothing: the statements behind it still run, and
        // further rows are read and dropped.
        if (!handler.cells(cells.data(), nulls.get())) stopped = true;
      }
    } else if (st == PGRES_COMMAND_OK || st == PGRES_EMPTY_QUERY || st == PGRES_PIPELINE_ABORTED) {
    } else if (!first) {
      first = ResultError(r.get(), conn_);
      // step is the index of the failed statement, as it has counted the ends of those before it.
      // Skipped statements come back as aborted, not as errors, so the cause is what is reported.
      if (failed_at) *failed_at = step;
    }
  }
  if (ctx_err) return Fail(*ctx_err);
  if (first) return Fail(*first);
  return {};
}

// ---- COPY ------------------------------------------------------------------------------------

namespace {

// How much of a copy's data goes to libpq at once: its buffer is sent before more is queued, so
// the connection never holds much more than this.
constexpr size_t kCopyPiece = 256 * 1024;
// What a copy abandoned because its context ended may still take to be answered.
constexpr auto kAbandonWait = std::chrono::seconds(5);

}  // namespace

Result<int64_t> Conn::CopyIn(const Context& ctx, std::string_view sql, std::string_view data) {
  bool given = false;
  return CopyIn(ctx, sql, [&](std::string& piece) {
    if (!given) piece.assign(data);
    given = true;
    // The piece that comes with kEnd is still sent, so one call delivers all the data.
    return CopyFeed::kEnd;
  });
}

// Starts the copy, then asks fill for pieces until it gives kEnd or kAbandon, the context ends or
// the server ends the copy. The result is the number of rows the server reports as copied.
Result<int64_t> Conn::CopyIn(const Context& ctx, std::string_view sql,
                             const std::function<CopyFeed(std::string&)>& fill) {
  if (ctx.Done()) return Fail(*ctx.Err());
  std::string text(sql);
  if (!PQsendQuery(conn_, text.c_str())) return Fail(ConnMessage(conn_));
  if (auto sent = FlushQueued(ctx); !sent) return Fail(sent.error());
  std::optional<Error> abandon;
  if (auto ready = AwaitResult(ctx, abandon); ready == Ready::kSilent) {
    return Fail(*abandon);
  } else if (ready == Ready::kInputError) {
    broken_ = true;
    return Fail(ConnMessage(conn_));
  }
  auto [bounded, stop_bounded] = Context::WithTimeout(Context::Background(), kAbandonWait);
  {
    ResultPtr r(PQgetResult(conn_));
    if (!r || PQresultStatus(r.get()) != PGRES_COPY_IN) {
      // The statement failed before any data was asked for; its answer is read to its end.
      std::optional<Error> err;
      // A statement that succeeds but is no copy, such as an UPDATE, sets no error here and ends
      // in the last message of this block. It has been executed all the same.
      if (r && PQresultStatus(r.get()) != PGRES_COMMAND_OK) err = ResultError(r.get(), conn_);
      r.reset();
      auto rest = Collect(abandon ? bounded : ctx, false);
      if (abandon) return Fail(*abandon);
      if (err) return Fail(*err);
      if (!rest) return Fail(rest.error());
      return Fail("the statement did not start a copy from the client");
    }
  }
  bool copying = true;   // libpq still takes data: the server has not ended the copy
  bool dropped = false;  // the producer abandoned the copy
  auto flush = [&]() -> Result<void> {
    for (;;) {
      int f = PQflush(conn_);
      if (f == 0) return {};
      if (f < 0) {
        broken_ = true;
        return Fail(ConnMessage(conn_));
      }
      if (auto w = Wait(ctx, true); !w) {
        // The context's end is noted but not returned as an error, so that the copy can still be
        // ended in the proper way below.
        abandon = w.error();
        return {};
      }
    }
  };
  std::string piece;
  // The same string is reused for each piece. What fill left in it is sent for kMore and kEnd but
  // not for kAbandon.
  for (bool more = true; more && copying && !abandon;) {
    piece.clear();
    const CopyFeed feed = fill(piece);
    if (feed == CopyFeed::kAbandon) {
      dropped = true;
      break;
    }
    more = feed == CopyFeed::kMore;
    for (size_t off = 0; !abandon && off < piece.size();) {
      // A piece of 600 KiB goes out as 256, 256 and 88 KiB, which also keeps the length well
      // inside an int.
      const size_t n = std::min(kCopyPiece, piece.size() - off);
      int put = PQputCopyData(conn_, piece.data() + off, static_cast<int>(n));
      if (put < 0) {
        // The server ended the copy with an error (read below), or the connection broke.
        copying = false;
        break;
      }
      // 0 means that libpq had no room and took nothing: off stays, the flush makes room and the
      // same part is offered again.
      if (put > 0) off += n;
      if (auto f = flush(); !f) return Fail(f.error());
    }
  }
  if (copying) {
    for (;;) {
      // A message instead of null makes the server fail the copy, so none of the rows sent so far
      // are kept.
      int e = PQputCopyEnd(conn_, abandon || dropped ? "canceled" : nullptr);
      if (e != 0) break;
      if (auto w = Wait(abandon ? bounded : ctx, true); !w) {
        if (!abandon) abandon = w.error();
        Cancel();
        broken_ = true;
        return Fail(*abandon);
      }
    }
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    return Fail(abandon ? *abandon : Error(ConnMessage(conn_)));
  }
  auto res = Collect(abandon ? bounded : ctx, false);
  if (abandon) return Fail(*abandon);
  // Checked before the server's answer, which in this case is only the error provoked by ending
  // the copy with a message.
  if (dropped) return Fail("the copy was abandoned by its producer");
  if (!res) return Fail(res.error());
  return res->affected;
}

// Passes each piece of copy data to row, which returns false to stop. In the text format a piece
// is one line with its newline. The view is valid only during the call, as the buffer is freed
// right after it.
Result<void> Conn::CopyOut(const Context& ctx, std::string_view sql,
                           const std::function<bool(std::string_view)>& row) {
  if (ctx.Done()) return Fail(*ctx.Err());
  std::string text(sql);
  if (!PQsendQuery(conn_, text.c_str())) return Fail(ConnMessage(conn_));
  if (auto sent = FlushQueued(ctx); !sent) return Fail(sent.error());
  std::optional<Error> first;
  std::optional<Error> ctx_err;
  bool stopped = false;  // the caller has seen enough; the rest is cancelled
  // Reads the copy's rows until its end; after a stop or the context's end they are dropped.
  auto read_rows = [&]() -> Result<void> {
    for (;;) {
      char* buf = nullptr;
      // Does not block: 0 means that no complete row is there yet, -1 the end of the copy and -2
      // an error.
      const int n = PQgetCopyData(conn_, &buf, 1);
      if (n > 0) {
        // After a stop or the context's end row is no longer called, but the data is still taken
        // in and freed until the copy ends.
        if (!stopped && !ctx_err && !row(std::string_view(buf, static_cast<size_t>(n)))) {
          stopped = true;
          Cancel();
        }
        PQfreemem(buf);
        continue;
      }
      if (n == -1) return {};  // the copy's end; its result follows
      if (n < -1) {
        broken_ = true;
        return Fail(ConnMessage(conn_));
      }
      if (!ctx_err && !stopped) {
        if (auto w = Wait(ctx, false); !w) {
          ctx_err = w.error();
          Cancel();
          continue;
        }
      } else {
        pollfd p{PQsocket(conn_), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) {
          broken_ = true;
          if (ctx_err) return Fail(*ctx_err);
          // Not an error, because the caller wanted to stop. The loop below sees broken_ and
          // leaves without asking for more results.
          return {};
        }
      }
      if (!PQconsumeInput(conn_)) {
        broken_ = true;
        return Fail(ConnMessage(conn_));
      }
    }
  };
  for (;;) {
    if (auto ready = AwaitResult(ctx, ctx_err, stopped); ready == Ready::kSilent) {
      if (ctx_err) return Fail(*ctx_err);
      return {};
    } else if (ready == Ready::kInputError) {
      broken_ = true;
      return Fail(ConnMessage(conn_));
    }
    ResultPtr r(PQgetResult(conn_));
    if (!r) break;
    auto st = PQresultStatus(r.get());
    if (st == PGRES_COPY_OUT) {
      r.reset();
      if (auto ok = read_rows(); !ok) return ok;
      if (broken_) return {};  // stopped, and the server went silent
    } else if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
    } else if (!first) {
      first = ResultError(r.get(), conn_);
    }
  }
  if (ctx_err) return Fail(*ctx_err);
  // A stop cancels the statement: the error that brings is the caller's own doing.
  if (first && !stopped) return Fail(*first);
  return {};
}

// ---- Cursor ---------------------------------------------------------------------------------

Result<std::unique_ptr<Cursor>> Conn::Open(const Context& ctx, std::string_view sql,
                                           const Params& params) {
  // Sends the statement and reads up to its first result, so that a mistake in the SQL shows here
  // and not at the first Next. The cursor works on this connection, which must outlive it and can
  // run nothing else until the cursor is finished or destroyed.
  if (ctx.Done()) return Fail(*ctx.Err());
  if (!SendQueryParams(conn_, sql, params)) return Fail(ConnMessage(conn_));
  // Made right after sending, so that on an early return its destructor reads what is left of the
  // statement.
  std::unique_ptr<Cursor> cur(new Cursor(*this, ctx));
  if (!PQsetSingleRowMode(conn_)) {
    cur->Drain(false);
    return Fail("cannot read the result row by row");
  }
  if (auto sent = FlushQueued(ctx); !sent) {
    cur->done_ = true;  // nothing to drain from a broken connection
    return Fail(sent.error());
  }
  // The first result tells the columns, or the statement's error.
  auto first = cur->Fetch();
  if (!first) return Fail(first.error());
  ResultPtr r(static_cast<PGresult*>(*first));
  // No result at all is treated like a failed one; the message then comes from the connection.
  auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    Error err = r ? ResultError(r.get(), conn_) : Error(ConnMessage(conn_));
    cur->Drain(false);
    return Fail(err);
  }
  for (int j = 0; j < PQnfields(r.get()); ++j) {
    cur->fields_.push_back({PQfname(r.get(), j), static_cast<uint32_t>(PQftype(r.get(), j))});
  }
  if (st == PGRES_SINGLE_TUPLE) {
    // The first row came along with the columns; the cursor owns it now, and Next gives it out
    // first.
    cur->pending_ = r.release();
  } else {
    // There is no row to come, but the columns are known even so. Reading to the end frees the
    // connection for other statements.
    cur->Drain(false);
  }
  return cur;
}

// The caller owns the result it gets and has to clear it; null means that the statement is
// finished.
Result<void*> Cursor::Fetch() {
  pg_conn* c = conn_.conn_;
  while (PQisBusy(c)) {
    if (auto w = conn_.Wait(ctx_, false); !w) {
      Drain(true);
      return Fail(w.error());
    }
    if (!PQconsumeInput(c)) {
      conn_.broken_ = true;
      // Marked as done so that the destructor does not try to read from a failed connection.
      done_ = true;
      return Fail(ConnMessage(c));
    }
  }
  return static_cast<void*>(PQgetResult(c));
}

// Reads what is left of the statement and drops it, after cancelling it when asked.
void Cursor::Drain(bool cancel) {
  if (done_) return;
  // Set before anything is read, so a second call, such as the destructor's, does nothing.
  done_ = true;
  if (cancel) conn_.Cancel();
  pg_conn* c = conn_.conn_;
  for (;;) {
    while (PQisBusy(c)) {
      pollfd p{PQsocket(c), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0 || !PQconsumeInput(c)) {
        conn_.broken_ = true;  // a server that does not answer leaves it unusable
        return;
      }
    }
    PGresult* r = PQgetResult(c);
    // The null result ends the statement, and the connection can take the next one.
    if (r == nullptr) return;
    PQclear(r);
  }
}

Cursor::~Cursor() {
  if (pending_) PQclear(static_cast<PGresult*>(pending_));
  // A cursor dropped halfway cancels its statement instead of reading all remaining rows. This can
  // block while the server answers; after the last row done_ is set and nothing happens.
  Drain(true);
}

Result<std::optional<Row>> Cursor::Next() {
  // Calls after the end, or after an error that ended the statement, give no row and do not touch
  // the connection.
  if (done_ && !pending_) return std::optional<Row>();
  ResultPtr r;
  if (pending_) {
    r.reset(static_cast<PGresult*>(pending_));
    pending_ = nullptr;
  } else {
    auto next = Fetch();
    if (!next) return Fail(next.error());
    r.reset(static_cast<PGresult*>(*next));
  }
  if (!r) {
    done_ = true;
    return std::optional<Row>();
  }
  auto st = PQresultStatus(r.get());
  // In single-row mode the end of the rows is marked by a result with this status and no rows.
  if (st == PGRES_TUPLES_OK) {
    Drain(false);
    return std::optional<Row>();
  }
  if (st != PGRES_SINGLE_TUPLE) {
    Error err = ResultError(r.get(), conn_.conn_);
    // An error can come after rows were already handed out. Reading to the end here keeps the
    // connection usable.
    Drain(false);
    return Fail(err);
  }
  int nf = PQnfields(r.get());
  std::vector<std::optional<std::string>> v;
  v.reserve(static_cast<size_t>(nf));
  for (int j = 0; j < nf; ++j) {
    if (PQgetisnull(r.get(), 0, j)) {
      v.emplace_back();
    } else {
      v.emplace_back(
          std::string(PQgetvalue(r.get(), 0, j), static_cast<size_t>(PQgetlength(r.get(), 0, j))));
    }
  }
  return std::optional<Row>(Row(std::move(v)));
}

// Rebuilds the connection string for another database. Either form of conninfo is accepted, and
// the result is in the key=value form with each value quoted.
Result<std::string> WithDatabase(std::string_view conninfo, std::string_view dbname) {
  char* err = nullptr;
  std::string text(conninfo);
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (!opts) {
    std::string m = err ? err : "invalid connection string";
    if (err) PQfreemem(err);
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return Fail(m);
  }
  auto quote = [](std::string_view v) {
    std::string out = "'";
    for (char c : v) {
      // Both characters get a backslash, as libpq expects inside quotes: a'b becomes 'a\'b'.
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  };
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    // libpq lists every option it knows, with null for those not given. They are left out, so that
    // their defaults still apply when connecting.
    if (!o->val || std::string_view(o->keyword) == "dbname") continue;
    out += Sprintf("%s=%s ", o->keyword, quote(o->val));
  }
  PQconninfoFree(opts);
  out += "dbname=" + quote(dbname);
  return out;
}

// ---- Pool -----------------------------------------------------------------------------------

PooledConn::~PooledConn() {
  // Gives the connection back by calling into the pool, so the pool must outlive the connections
  // it lent out.
  if (pool_ && conn_) pool_->Release(std::move(conn_));
}

Result<std::unique_ptr<Pool>> Pool::New(std::string_view dsn) {
  auto s = ParseDSN(dsn);
  if (!s) return Fail(s.error());
  // No connection is made yet, so success says only that the string is well formed. The first
  // Acquire connects.
  return std::unique_ptr<Pool>(new Pool(std::move(*s)));
}

Pool::~Pool() { Close(); }

void Pool::Close() {
  // Declared outside the lock, so that the connections are closed after it is released and nobody
  // waits for that.
  std::vector<std::unique_ptr<Conn>> gone;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    gone.swap(idle_);
    // Connections still lent out stay counted until Release sees closed_ and closes them.
    open_ -= static_cast<int>(gone.size());
  }
  // Wakes the waiting callers, who then find the pool closed.
  cv_.notify_all();
}

// Takes an idle connection, opens a new one while there is room, or else waits for a release until
// the context ends.
Result<PooledConn> Pool::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail("closed pool");
    if (!idle_.empty()) {
      // The most recently returned connection goes out first.
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return PooledConn(this, std::move(c));
    }
    if (open_ < settings_.max_conns) break;
    if (ctx.Done()) return Fail(*ctx.Err());
    // Wake up now and then to notice a deadline that passes without a release.
    cv_.wait_for(lock, ctx.Token(), std::chrono::milliseconds(100), [] { return false; });
    if (ctx.Done()) return Fail(*ctx.Err());
  }
  // The place is taken before the lock is released, since connecting can be slow and others must
  // not be held up. With a limit of 4 and 3 open, a second caller arriving meanwhile sees 4 and
  // waits.
  ++open_;
  lock.unlock();
  auto c = Conn::Connect(ctx, settings_.conninfo);
  if (!c) {
    lock.lock();
    // Gives the place back and wakes one waiter, who may try in its turn.
    --open_;
    lock.unlock();
    cv_.notify_one();
    return Fail(c.error());
  }
  return PooledConn(this, std::move(*c));
}

void Pool::Release(std::unique_ptr<Conn> c) {
  {
    std::lock_guard lock(mu_);
    // A connection that is broken or was left inside a transaction is closed, and its place
    // becomes free for a new one.
    if (closed_ || !c->Healthy()) {
      --open_;
      c.reset();
    } else {
      idle_.push_back(std::move(c));
    }
  }
  // Either way one waiter can go on, with the idle connection or with the free place.
  cv_.notify_one();
}

Result<void> Pool::Ping(const Context& ctx) {
  auto r = Query(ctx, "SELECT 1");
  if (!r) return Fail(r.error());
  return {};
}

Result<Rows> Pool::Query(const Context& ctx, std::string_view sql, const Params& params) {
  auto c = Acquire(ctx);
  if (!c) return Fail(c.error());
  // The rows are copied out of libpq before this returns, so the connection can go back to the
  // pool as c is destroyed.
  return (*c)->Query(ctx, sql, params);
}

Result<void> Pool::Transaction(const Context& ctx, const std::function<Result<void>(Conn&)>& fn) {
  auto c = Acquire(ctx);
  if (!c) return Fail(c.error());
  // The connection is held for as long as fn runs. fn should use the Conn it is given: asking the
  // pool again takes a second connection, and with a limit of 1 that waits until the context ends.
  return (*c)->Transaction(ctx, fn);
}

}  // namespace vl::pg
