/*
 * Turns contacts into vCard 3.0 text and reads the cards of a file back into contacts. Writing
 * goes from vCardFile through vCardOf to line, which folds each property after its value has been
 * escaped. Reading in ParseVCards decodes the text, joins folded lines, splits each line into
 * name, parameters and value, and collects the properties in one open card until it ends. The
 * order matters on both sides: values are escaped before separators are added, and split at
 * separators before they are unescaped. Apart from constant lookup tables the functions share no
 * state.
 */
#include "devicesync/vcard.h"

#include <unordered_map>

#include "base/format.h"
#include "base/strings.h"
#include "devicesync/contacts.h"
#include "devicesync/utf8.h"

namespace vl::devicesync {
namespace {

// Octets per physical line, without the CR LF but including the space that starts a continuation
// line.
constexpr size_t kFoldAt = 75;

// The value must already be escaped, since only the colon, the folding and the line end are added
// here. A raw line break inside it would end the property early.
std::string line(std::string_view prop, std::string_view value) {
  return vFold(std::string(prop) + ":" + std::string(value)) + "\r\n";
}

// Falls back from the name to the first phone that is not blank, then to such an email, then to a
// fixed text, so the FN property is not left blank. Only the name is trimmed; a phone or email is
// returned as stored.
std::string displayName(const Contact& c) {
  std::string_view n = TrimSpace(c.Name);
  if (!n.empty()) return std::string(n);
  for (const auto& p : c.Phones)
    if (!TrimSpace(p.Value).empty()) return p.Value;
  for (const auto& e : c.Emails)
    if (!TrimSpace(e.Value).empty()) return e.Value;
  return "Unnamed contact";
}

// The order of the types decides, not the table: the first one the table knows wins and unknown
// ones are skipped, so VOICE,WORK gives WORK. Table keys must be upper case.
std::string label(const std::unordered_map<std::string, std::string>& table,
                  const std::vector<std::string>& types) {
  for (const auto& t : types) {
    auto it = table.find(ToUpper(TrimSpace(t)));
    if (it != table.end()) return it->second;
  }
  return "";
}

// Accepts ENCODING=QUOTED-PRINTABLE as well as the bare QUOTED-PRINTABLE that vCard 2.1 allows.
// Other named parameters are passed over whatever their value.
bool isQuotedPrintable(const std::vector<std::string>& params) {
  for (const auto& p : params) {
    std::string_view v = p;
    size_t eq = v.find('=');
    if (eq != std::string_view::npos) {
      if (!EqualFoldASCII(TrimSpace(v.substr(0, eq)), "ENCODING")) continue;
      v = v.substr(eq + 1);
    }
    std::string u = ToUpper(TrimSpace(v));
    if (u == "QUOTED-PRINTABLE" || u == "Q") return true;
  }
  return false;
}

// The card being read. Properties are applied only while open is true, which drops any text
// outside a card.
struct Card {
  Contact c;
  bool open = false;
};

// For N, FN and ORG the first value that is not blank stays and later ones are ignored, while TEL
// and EMAIL add an entry each time. Other properties have no effect.
void applyVCardProperty(Contact& c, const std::string& name, const std::vector<std::string>& params,
                        std::string value) {
  if (isQuotedPrintable(params)) value = decodeQuotedPrintable(value);
  // Tested after decoding, so an empty FN leaves the name free for a later FN or for finishCard to
  // build.
  if (TrimSpace(value).empty()) return;
  if (name == "N") {
    auto parts = splitEscaped(value, ';');
    // splitEscaped returns at least one part even for an empty string, so parts[0] exists; the
    // given name has to be checked for.
    if (c.Family.empty()) c.Family = unescapeVCard(parts[0]);
    if (parts.size() > 1 && c.Given.empty()) c.Given = unescapeVCard(parts[1]);
  } else if (name == "FN") {
    if (c.Name.empty()) c.Name = unescapeVCard(value);
  } else if (name == "ORG") {
    // Keeps the first component only. An escaped semicolon does not end it: Acme\; Inc;Sales gives
    // Acme; Inc.
    if (c.Org.empty()) c.Org = unescapeVCard(TrimSpace(splitEscaped(value, ';')[0]));
  } else if (name == "TEL") {
    c.Phones.push_back({unescapeVCard(value), vCardTypeLabel(params, TypeTable::kPhone)});
  } else if (name == "EMAIL") {
    c.Emails.push_back({unescapeVCard(value), vCardTypeLabel(params, TypeTable::kEmail)});
  }
}

// Completes a card once its properties are read. kept is the number of contacts accepted so far,
// so the ID matches the contact's index in the result.
void finishCard(Contact& c, size_t kept) {
  c.ID = "vcf-" + std::to_string(kept);
  if (TrimSpace(c.Name).empty()) {
    // The outer trim removes the joining space when one half is missing: with only a family name,
    // " Doe" becomes "Doe".
    std::string joined = std::string(TrimSpace(c.Given)) + " " + std::string(TrimSpace(c.Family));
    std::string_view t = TrimSpace(joined);
    if (!t.empty()) c.Name = std::string(t);
  }
  c.Phones = dedupeFields(std::move(c.Phones));
  c.Emails = dedupeFields(std::move(c.Emails));
}

// A quoted-printable value whose line ends in "=" continues on the next physical line.
bool qpContinues(const std::string& l) {
  if (l.empty() || l.back() != '=') return false;
  // An equals sign at the end can also be base64 padding, so the line is joined only if the
  // parameters before its first colon declare quoted-printable.
  size_t colon = l.find(':');
  if (colon == std::string::npos) return false;
  std::vector<std::string> params;
  auto head = splitEscaped(std::string_view(l).substr(0, colon), ';');
  params.assign(head.begin() + 1, head.end());
  return isQuotedPrintable(params);
}

}  // namespace

// Has to be applied to each component separately, before they are joined with semicolons;
// afterwards the separators would be escaped too.
std::string vEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case ';':
        out += "\\;";
        break;
      case ',':
        out += "\\,";
        break;
      case '\r':
        // CR LF is consumed as a pair and gives one \n, where handling each character alone would
        // give two.
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

// Takes one logical line without its line end. Stray bytes become U+FFFD, and folding moves whole
// characters, so a multi-byte one is not cut.
std::string vFold(std::string_view l) {
  // Short lines stay as they are, but never with a stray byte: the file is UTF-8 text.
  if (l.size() <= kFoldAt && ValidUTF8(l)) return std::string(l);
  std::string out;
  size_t width = 0;
  for (size_t i = 0; i < l.size();) {
    auto [r, n] = decodeRuneStrict(l.substr(i));
    std::string ch;
    // The length tells the cases apart: a stray byte reads as U+FFFD with length 1, while a real
    // U+FFFD in the text is three bytes long and is copied as it is.
    if (r == 0xFFFD && n == 1) {
      ch = "\xEF\xBF\xBD";
      n = 1;
    } else {
      ch = std::string(l.substr(i, n));
    }
    // A replacement counts as one octet: it stands for the one byte it replaced.
    size_t w = (r == 0xFFFD && n == 1) ? 1 : ch.size();
    // The character that would pass the limit starts the next line, whose leading space already
    // counts as one. FN: and 100 letters make 103 octets: 75 on the first line, then the space and
    // 28 more.
    if (width + w > kFoldAt) {
      out += "\r\n ";
      width = 1;
    }
    out += ch;
    width += w;
    i += n;
  }
  return out;
}

std::string vCardOf(const Contact& c) {
  std::string out;
  std::string fn = displayName(c);
  out += line("BEGIN", "VCARD");
  out += line("VERSION", "3.0");
  out += line("FN", vEscape(fn));
  // Version 3.0 requires N, so a contact without family and given name gets its display name in
  // the family position. The bare semicolons separate the five components of N.
  if (!c.Family.empty() || !c.Given.empty())
    out += line("N", vEscape(c.Family) + ";" + vEscape(c.Given) + ";;;");
  else
    out += line("N", vEscape(fn) + ";;;;");
  if (!c.Org.empty()) out += line("ORG", vEscape(c.Org));
  // The label goes in unescaped, because its comma separates two types: WORK,FAX becomes
  // TYPE=WORK,FAX.
  for (const auto& p : c.Phones)
    out += line(p.Label.empty() ? std::string("TEL") : "TEL;TYPE=" + p.Label, vEscape(p.Value));
  for (const auto& e : c.Emails)
    out += line(
        e.Label.empty() ? std::string("EMAIL;TYPE=INTERNET") : "EMAIL;TYPE=INTERNET," + e.Label,
        vEscape(e.Value));
  out += line("END", "VCARD");
  return out;
}

std::string vCardFile(const std::vector<Contact>& contacts) {
  std::string out;
  for (const auto& c : contacts) out += vCardOf(c);
  return out;
}

// The byte-order mark alone decides the encoding; text without one is returned unchanged, not
// validated.
std::string decodeText(std::string_view raw) {
  if (raw.starts_with("\xEF\xBB\xBF")) return std::string(raw.substr(3));
  bool le = raw.starts_with("\xFF\xFE");
  bool be = raw.starts_with("\xFE\xFF");
  if (!le && !be) return std::string(raw);
  std::string_view b = raw.substr(2);
  // The division drops an odd byte at the end, so unit can read two bytes for every k below n.
  size_t n = b.size() / 2;
  auto unit = [&](size_t k) -> char32_t {
    unsigned char x = static_cast<unsigned char>(b[2 * k]);
    unsigned char y = static_cast<unsigned char>(b[2 * k + 1]);
    return le ? (char32_t(y) << 8 | x) : (char32_t(x) << 8 | y);
  };
  std::string out;
  out.reserve(b.size());
  for (size_t k = 0; k < n; ++k) {
    char32_t u = unit(k);
    // A high surrogate followed by a low one forms a single code point: D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = 0x1F600. The extra step of k skips the second half.
    if (u >= 0xD800 && u < 0xDC00 && k + 1 < n) {
      char32_t v = unit(k + 1);
      if (v >= 0xDC00 && v < 0xE000) {
        AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    // A surrogate that gets here has no partner and becomes U+FFFD. Only this one unit is used up,
    // so the next is still read normally.
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    AppendRune(out, u);
  }
  return out;
}

// Returns logical lines without line ends; blank lines are dropped.
std::vector<std::string> unfoldVCard(std::string_view text) {
  std::string t = ReplaceAll(text, "\r\n", "\n");
  std::vector<std::string> lines;
  for (auto& raw : Split(t, "\n")) {
    std::string l = raw;
    while (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.empty()) continue;
    if ((l[0] == ' ' || l[0] == '\t') && !lines.empty()) {
      // Removes just one blank, the fold marker. A second one belongs to the text.
      lines.back() += l.substr(1);
      continue;
    }
    // A quoted-printable soft break joins the next physical line before decoding.
    if (!lines.empty() && qpContinues(lines.back())) {
      // The equals sign goes and the next line is attached, so "J=" and "an" become "Jan". The
      // joined line is tested again on the next pass, which lets a value run over several breaks.
      lines.back().pop_back();
      lines.back() += l;
      continue;
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

// Yields raw bytes, so =C3=BC becomes the two UTF-8 bytes of one character. An equals sign that
// starts neither a hex pair nor a soft break is kept as text.
std::string decodeQuotedPrintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == '\r' || s[i + 1] == '\n')) {
      // Skips the whole run of line-end characters after the equals sign, then steps back one
      // because the loop's own ++i follows.
      ++i;
      while (i < s.size() && (s[i] == '\r' || s[i] == '\n')) ++i;
      --i;
      continue;
    }
    if (i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
      continue;
    }
    out.push_back('=');
  }
  return out;
}

// Escape pairs are copied with their backslash, so the parts still need unescapeVCard. There is
// one part more than there are unescaped separators, and a trailing separator gives an empty last
// part.
std::vector<std::string> splitEscaped(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      cur.push_back(s[i]);
      cur.push_back(s[i + 1]);
      ++i;
      continue;
    }
    if (s[i] == sep) {
      parts.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(s[i]);
  }
  parts.push_back(std::move(cur));
  return parts;
}

std::string unescapeVCard(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      // Only n and N mean a line break; after any other character the backslash is simply dropped.
      // A lone backslash at the end stays.
      out.push_back(n == 'n' || n == 'N' ? '\n' : n);
      ++i;
      continue;
    }
    out.push_back(s[i]);
  }
  return std::string(TrimSpace(out));
}

// Collects types from TYPE=a,b lists and from bare vCard 2.1 parameters, then maps them to one
// label. Bare words that are no type, such as QUOTED-PRINTABLE, match no table entry.
std::string vCardTypeLabel(const std::vector<std::string>& params, TypeTable table) {
  static const std::unordered_map<std::string, std::string> kPhone = {
      {"CELL", "CELL"}, {"MOBILE", "CELL"}, {"IPHONE", "CELL"}, {"HOME", "HOME"},
      {"WORK", "WORK"}, {"MAIN", "MAIN"},   {"PAGER", "PAGER"}};
  static const std::unordered_map<std::string, std::string> kEmail = {
      {"HOME", "HOME"}, {"WORK", "WORK"}, {"CELL", "CELL"}, {"MOBILE", "CELL"}};
  std::vector<std::string> types;
  for (const auto& p : params) {
    size_t eq = p.find('=');
    if (eq == std::string::npos) {
      types.push_back(p);
      continue;
    }
    if (!EqualFoldASCII(TrimSpace(std::string_view(p).substr(0, eq)), "TYPE")) continue;
    for (auto& part : splitEscaped(std::string_view(p).substr(eq + 1), ',')) types.push_back(part);
  }
  // FAX is tracked apart from the table because it can accompany a place: work and fax give
  // WORK,FAX, fax alone gives FAX, and CELL with fax stays CELL.
  bool fax = false;
  for (const auto& t : types)
    if (EqualFoldASCII(TrimSpace(t), "FAX")) fax = true;
  std::string l = label(table == TypeTable::kPhone ? kPhone : kEmail, types);
  if (!l.empty()) {
    if ((l == "WORK" || l == "HOME") && fax) l += ",FAX";
    return l;
  }
  return fax ? "FAX" : "";
}

Result<std::vector<Contact>> ParseVCards(std::string_view content) {
  if (content.size() > kMaxVCardFile) {
    return Fail(Sprintf(
        "this file is %d MB, which is far larger than any address book — is it really a .vcf?",
        static_cast<int64_t>(content.size() / 1048576)));
  }
  // Decoding comes before the search, since in UTF-16 the letters of BEGIN:VCARD are separated by
  // zero bytes.
  std::string text = decodeText(content);
  if (!Contains(ToUpper(text), "BEGIN:VCARD")) return Fail(ErrNoVCards());
  std::vector<Contact> kept;
  Card card;
  // Does nothing unless a card is open, so a stray END is harmless and the call after the loop
  // picks up a card that was not closed. An empty card is dropped without using up a number.
  auto finish = [&] {
    if (!card.open) return;
    card.open = false;
    finishCard(card.c, kept.size());
    if (card.c.Empty()) return;
    kept.push_back(std::move(card.c));
  };
  for (const auto& l : unfoldVCard(text)) {
    size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string_view headv = std::string_view(l).substr(0, colon);
    std::string value = l.substr(colon + 1);
    auto head = splitEscaped(headv, ';');
    std::string_view nm = TrimSpace(head[0]);
    // Drops a group prefix, so item1.TEL is read as TEL.
    if (size_t dot = nm.find('.'); dot != std::string_view::npos) nm = nm.substr(dot + 1);
    std::string name = ToUpper(nm);
    if (name.empty()) continue;
    std::vector<std::string> params(head.begin() + 1, head.end());
    if (name == "BEGIN") {
      if (EqualFoldASCII(TrimSpace(value), "VCARD")) {
        // A BEGIN inside an open card discards what that card had collected.
        card = Card{};
        card.open = true;
      }
      continue;
    }
    if (name == "END") {
      finish();
      continue;
    }
    if (card.open) applyVCardProperty(card.c, name, params, std::move(value));
  }
  finish();
  // The text did contain a BEGIN, but no card held anything worth keeping.
  if (kept.empty()) return Fail(ErrNoVCards());
  return kept;
}

}  // namespace vl::devicesync
