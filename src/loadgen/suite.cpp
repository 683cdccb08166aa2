#include "loadgen/suite.h"

#include <re2/re2.h>

#include <charconv>

#include "base/cron/cron.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vl::loadgen {

namespace {

void normalizeStep(Step& st, std::vector<std::string>& notes) {
  st.Method = ToUpper(TrimSpace(st.Method));
  if (st.Method.empty()) st.Method = "GET";
  st.Url = std::string(TrimSpace(st.Url));
  if (TrimSpace(st.Name).empty()) st.Name = Sprintf("%s %s", st.Method, st.Url);
  if (st.ThinkTimeMs < 0) st.ThinkTimeMs = 0;
  if (st.ThinkTimeMaxMs != 0 && st.ThinkTimeMs >= st.ThinkTimeMaxMs) {
    notes.push_back(
        Sprintf("step %q: thinkTimeMaxMs %d is not above thinkTimeMs %d, so the pause is fixed at "
                "%dms",
                st.Name, st.ThinkTimeMaxMs, st.ThinkTimeMs, st.ThinkTimeMs));
    st.ThinkTimeMaxMs = 0;
  }
}

std::shared_ptr<const re2::RE2> compileRe(const std::string& pattern, std::string* err) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(pattern, opts);
  if (!re->ok()) {
    *err = re->error();
    return nullptr;
  }
  return re;
}

}  // namespace

std::vector<std::string> Normalize(Suite& s) {
  std::vector<std::string> notes;
  auto note = [&](std::string n) { notes.push_back(std::move(n)); };
  if (TrimSpace(s.Name).empty()) s.Name = "Untitled suite";
  s.BaseUrl = std::string(TrimSpace(s.BaseUrl));

  Load& l = s.Load;
  if (l.DurationSec > kMaxDurationSec) {
    note(Sprintf("duration clamped from %ds to %ds", l.DurationSec, kMaxDurationSec));
    l.DurationSec = kMaxDurationSec;
  }
  normalizeShape(l, note);
  bool classic = Model(l) == "classic";
  if (l.Users <= 0 && classic) l.Users = 1;
  if (l.Users > kMaxUsers) {
    note(Sprintf("users clamped from %d to %d", l.Users, kMaxUsers));
    l.Users = kMaxUsers;
  }
  if (l.RampUpSec < 0) l.RampUpSec = 0;
  if (l.DurationSec <= 0) {
    l.DurationSec = 0;
    if (l.Loops <= 0 && classic) l.Loops = 1;
  }
  if (l.TimeoutSec <= 0) l.TimeoutSec = 30;
  if (l.RpsLimit < 0) l.RpsLimit = 0;
  if (l.ApdexToleratedMs <= 0) l.ApdexToleratedMs = 500;

  s.Cookies = ToLower(TrimSpace(s.Cookies));
  if (s.Cookies.empty()) s.Cookies = "user";

  if (s.Monitor) {
    auto& m = *s.Monitor;
    m.Environment = std::string(TrimSpace(m.Environment));
    if (m.IntervalSec == 0) m.IntervalSec = 5;
    if (m.IntervalSec < 2) {
      note(Sprintf("monitor interval raised from %ds to %ds", m.IntervalSec, 2));
      m.IntervalSec = 2;
    }
    if (m.IntervalSec > 60) {
      note(Sprintf("monitor interval lowered from %ds to %ds", m.IntervalSec, 60));
      m.IntervalSec = 60;
    }
  }
  s.Schedule = std::string(TrimSpace(s.Schedule));
  s.Notify = ToLower(TrimSpace(s.Notify));
  if (s.Notify.empty()) s.Notify = "fail";
  if (!s.RunAfterDeploy.empty()) {
    if (s.AfterDeploySec <= 0) s.AfterDeploySec = 60;
    if (s.AfterDeploySec > 3600) {
      note(Sprintf("afterDeploySec lowered from %d to %d", s.AfterDeploySec, 3600));
      s.AfterDeploySec = 3600;
    }
  }
  for (size_t p = 0; p < s.Data.size(); p++) {
    auto& d = s.Data[p];
    d.Name = std::string(TrimSpace(d.Name));
    if (d.Name.empty()) d.Name = Sprintf("data %d", p + 1);
    if (TrimSpace(d.Mode).empty()) d.Mode = "perUser";
  }
  normalizeScenarios(s);
  for (auto& st : s.Steps) normalizeStep(st, notes);
  for (auto& sc : s.Scenarios) {
    for (auto& st : sc.Steps) normalizeStep(st, notes);
  }
  return notes;
}

vl::Result<void> Validate(Suite& s) {
  if (s.Scenarios.empty() && s.Steps.empty()) return Fail(Sprintf("suite %q has no steps", s.Name));
  if (auto r = validateScenarios(s); !r) return r;
  if (auto r = validateShape(s.Load); !r) return r;
  auto refs = allSteps(s);
  for (const auto& ref : refs) {
    const Step& st = *ref.step;
    if (st.Url.empty()) return Fail(Sprintf("%s has no URL", ref.where));
    if (!st.Url.starts_with("http://") && !st.Url.starts_with("https://") && s.BaseUrl.empty() &&
        !Contains(st.Url, "${")) {
      return Fail(
          Sprintf("%s: URL %q is relative and the suite has no baseUrl", ref.where, st.Url));
    }
    for (size_t e = 0; e < st.Extract.size(); e++) {
      const auto& x = st.Extract[e];
      if (TrimSpace(x.Var).empty()) {
        return Fail(Sprintf("%s: extract %d has no variable name", ref.where, e + 1));
      }
      if (x.JsonPath.empty() && x.Regex.empty() && x.Header.empty() && x.Cookie.empty()) {
        return Fail(Sprintf("%s: extract %q sets none of jsonPath, regex, header or cookie",
                            ref.where, x.Var));
      }
    }
  }
  if (s.Cookies != "user" && s.Cookies != "loop" && s.Cookies != "off") {
    return Fail(Sprintf("cookies %q is not one of user, loop, off", s.Cookies));
  }
  if (s.Monitor && s.Monitor->Environment.empty()) return Fail("monitor names no environment");
  if (!s.Schedule.empty()) {
    auto sched = cron::Schedule::Parse(s.Schedule);
    if (!sched) {
      return Fail(Sprintf("schedule %q is not a five-field cron expression: %v", s.Schedule,
                          sched.error()));
    }
  }
  if (s.Notify != "fail" && s.Notify != "always" && s.Notify != "never") {
    return Fail(Sprintf("notify %q is not one of fail, always, never", s.Notify));
  }
  for (const auto& id : s.RunAfterDeploy) {
    if (TrimSpace(id).empty()) return Fail("runAfterDeploy has an empty environment id");
  }
  for (size_t c = 0; c < s.Criteria.size(); c++) {
    if (auto r = validate(s.Criteria[c], s); !r) {
      return Fail(Errorf("criterion %d: %w", c + 1, r.error()));
    }
  }
  // Compilation works on the suite's own steps; the references above point into them.
  auto compileStep = [&](Step& st, const std::string& where) -> vl::Result<void> {
    std::string err;
    st.Assert.bodyRe.reset();
    if (!st.Assert.BodyMatches.empty()) {
      st.Assert.bodyRe = compileRe(st.Assert.BodyMatches, &err);
      if (!st.Assert.bodyRe) {
        return Fail(Errorf("%s: bodyMatches: %w", where, Error(err)));
      }
    }
    for (auto& x : st.Extract) {
      x.re.reset();
      if (x.Regex.empty()) continue;
      x.re = compileRe(x.Regex, &err);
      if (!x.re) return Fail(Errorf("%s: extract %q: %w", where, x.Var, Error(err)));
      if (x.re->NumberOfCapturingGroups() < 1) {
        return Fail(Sprintf("%s: extract %q: regex needs a capture group", where, x.Var));
      }
    }
    return Ok();
  };
  size_t k = 0;
  for (auto& st : s.Steps) {
    if (auto r = compileStep(st, refs[k++].where); !r) return r;
  }
  for (auto& sc : s.Scenarios) {
    for (auto& st : sc.Steps) {
      if (auto r = compileStep(st, refs[k++].where); !r) return r;
    }
  }
  std::map<std::string, std::string> owners;
  for (auto& d : s.Data) {
    if (auto r = d.compile(owners); !r) return r;
  }
  return Ok();
}

int64_t ExpectedSamples(const Suite& s) {
  if (s.Load.DurationSec > 0 || Model(s.Load) != "classic") return 0;
  int64_t steps = static_cast<int64_t>(s.Steps.size());
  if (!s.Scenarios.empty()) {
    steps = static_cast<int64_t>(s.Scenarios.front().Steps.size());
    for (const auto& sc : s.Scenarios) {
      if (static_cast<int64_t>(sc.Steps.size()) != steps) return 0;
    }
  }
  return s.Load.Users * s.Load.Loops * steps;
}

// ---- Data sets ----------------------------------------------------------------------------

namespace {

// Comma-separated values as RFC 4180 quotes them: blank lines skipped, leading blanks of a field
// dropped, every record as wide as the first, no quote outside a quoted field.
vl::Result<std::vector<std::vector<std::string>>> readCSV(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  size_t pos = 0, n = text.size();
  int line = 1;
  size_t line_start = 0;
  auto col = [&](size_t p) { return static_cast<int>(p - line_start) + 1; };
  auto at_eol = [&](size_t p) {
    return p >= n || text[p] == '\n' || (text[p] == '\r' && p + 1 < n && text[p + 1] == '\n');
  };
  auto skip_eol = [&] {
    if (pos < n && text[pos] == '\r') pos++;
    if (pos < n && text[pos] == '\n') {
      pos++;
      line++;
      line_start = pos;
    }
  };
  while (pos < n) {
    if (at_eol(pos)) {  // a blank line
      skip_eol();
      continue;
    }
    int record_line = line;
    std::vector<std::string> fields;
    for (;;) {
      while (pos < n && (text[pos] == ' ' || text[pos] == '\t')) pos++;
      std::string field;
      if (pos < n && text[pos] == '"') {
        int quote_line = line;
        pos++;
        for (;;) {
          if (pos >= n) {
            return Fail(
                Sprintf("record on line %d; parse error on line %d, column %d: "
                        "extraneous or missing \" in quoted-field",
                        quote_line, line, col(pos)));
          }
          char c = text[pos];
          if (c == '"') {
            if (pos + 1 < n && text[pos + 1] == '"') {
              field.push_back('"');
              pos += 2;
              continue;
            }
            pos++;
            break;
          }
          field.push_back(c);
          pos++;
          if (c == '\n') {
            line++;
            line_start = pos;
          }
        }
        if (!(at_eol(pos) || text[pos] == ',')) {
          return Fail(
              Sprintf("parse error on line %d, column %d: extraneous or missing \" in "
                      "quoted-field",
                      line, col(pos)));
        }
      } else {
        while (!at_eol(pos) && text[pos] != ',') {
          if (text[pos] == '"') {
            return Fail(Sprintf("parse error on line %d, column %d: bare \" in non-quoted-field",
                                line, col(pos)));
          }
          field.push_back(text[pos++]);
        }
      }
      fields.push_back(std::move(field));
      if (pos < n && text[pos] == ',') {
        pos++;
        continue;
      }
      skip_eol();
      break;
    }
    if (!records.empty() && fields.size() != records.front().size()) {
      return Fail(Sprintf("record on line %d: wrong number of fields", record_line));
    }
    records.push_back(std::move(fields));
  }
  return records;
}

std::string displayName(const DataSet& d) { return d.Name.empty() ? "unnamed" : d.Name; }

}  // namespace

vl::Result<void> DataSet::compile(std::map<std::string, std::string>& owners) {
  std::string name = displayName(*this);
  if (Mode != "perUser" && Mode != "sequential" && Mode != "random") {
    return Fail(
        Sprintf("data set %q: mode %q is not one of perUser, sequential, random", name, Mode));
  }
  auto recs = readCSV(Csv);
  if (!recs) return Fail(Errorf("data set %q: %w", name, recs.error()));
  if (recs->size() < 2) {
    return Fail(Sprintf("data set %q needs a header row and at least one row of values", name));
  }
  size_t rows = recs->size() - 1;
  if (rows > kMaxDataRows) {
    return Fail(Sprintf("data set %q has %d rows; the limit is %d", name, rows, kMaxDataRows));
  }
  static const re2::RE2 kColumn("^[A-Za-z0-9_.-]+$");
  auto c = std::make_shared<Compiled>();
  const auto& head = recs->front();
  for (size_t k = 0; k < head.size(); k++) {
    std::string cell(TrimSpace(head[k]));
    if (!re2::RE2::FullMatch(cell, kColumn)) {
      return Fail(
          Sprintf("data set %q: column %d (%q) has to be letters, digits, _ . or -, to be "
                  "usable as ${name}",
                  name, k + 1, cell));
    }
    if (cell.starts_with("__")) {
      return Fail(
          Sprintf("data set %q: column %q starts with __, which is kept for the built-in variables",
                  name, cell));
    }
    if (auto it = owners.find(cell); it != owners.end()) {
      return Fail(
          Sprintf("data set %q: column %q is also in data set %q, so ${%s} would be "
                  "ambiguous",
                  name, cell, it->second, cell));
    }
    owners[cell] = name;
    c->columns.push_back(std::move(cell));
  }
  c->rows.assign(std::make_move_iterator(recs->begin() + 1), std::make_move_iterator(recs->end()));
  compiled = std::move(c);
  return Ok();
}

const std::vector<std::string>& DataSet::pick(int64_t user, Rand& rand) const {
  const auto& rows = compiled->rows;
  uint64_t n = rows.size();
  if (Mode == "random") return rows[rand.Uint64n(n)];
  if (Mode == "sequential") {
    uint64_t i = static_cast<uint64_t>(compiled->counter.fetch_add(1));
    return rows[i % n];
  }
  uint64_t u = user > 0 ? static_cast<uint64_t>(user - 1) : 0;
  return rows[u % n];
}

std::string DataSet::Shape() const {
  size_t rows = compiled ? compiled->rows.size() : 0;
  std::vector<std::string> cols;
  if (compiled) cols = compiled->columns;
  return Sprintf("%s: %d row(s) of %s, %s", Name, rows, Join(cols, ", "), Mode);
}

// ---- Expansion ----------------------------------------------------------------------------

namespace {

std::optional<int64_t> parseInt64(std::string_view s) {
  s = TrimSpace(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string uuid4() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    auto c = static_cast<unsigned char>(b[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

std::optional<std::string> callFunction(std::string_view name, std::string_view args, bool parens,
                                        const Runtime& rt) {
  if (name == "__uuid") {
    if (parens) return std::nullopt;
    return uuid4();
  }
  if (name == "__isoTime") {
    if (parens) return std::nullopt;
    return FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(rt.clock->Now()));
  }
  if (name == "__timestamp") {
    if (parens) return std::nullopt;
    return std::to_string(UnixMillis(rt.clock->Now()));
  }
  if (name == "__randInt") {
    if (!parens) return std::nullopt;
    auto parts = Split(args, ",");
    if (parts.size() != 2) return std::nullopt;
    auto lo = parseInt64(parts[0]), hi = parseInt64(parts[1]);
    if (!lo || !hi || *hi < *lo) return std::nullopt;
    return std::to_string(rt.rand->Int64Range(*lo, *hi));
  }
  if (name == "__randItem") {
    if (!parens) return std::nullopt;
    auto items = Split(args, "|");
    if (items.empty()) return std::string();
    return items[rt.rand->Uint64n(items.size())];
  }
  if (name == "__randString") {
    if (!parens) return std::nullopt;
    auto n = parseInt64(args);
    if (!n || *n < 1 || *n > 1024) return std::nullopt;
    static constexpr std::string_view kChars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    out.reserve(static_cast<size_t>(*n));
    for (int64_t i = 0; i < *n; i++) out.push_back(kChars[rt.rand->Uint64n(kChars.size())]);
    return out;
  }
  return std::nullopt;
}

std::string expand(std::string_view text, const Vars& vars, const Runtime& rt) {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  static const re2::RE2 kRef(R"(\$\{([A-Za-z0-9_.-]+)(\(([^)]*)\))?\})");
  std::string out;
  size_t pos = 0;
  re2::StringPiece m[4];
  while (pos <= text.size() && kRef.Match(text, pos, text.size(), re2::RE2::UNANCHORED, m, 4)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    std::string name(m[1].data(), m[1].size());
    bool parens = m[2].data() != nullptr;
    std::optional<std::string> value;
    if (!parens) {
      if (auto it = vars.find(name); it != vars.end()) value = it->second;
    }
    if (!value && name.starts_with("__")) {
      value = callFunction(name, std::string_view(m[3].data(), m[3].size()), parens, rt);
    }
    if (value) {
      out += *value;
    } else {
      out.append(m[0].data(), m[0].size());
    }
    pos = start + m[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace vl::loadgen
