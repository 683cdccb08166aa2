/*
 * Parses named HTML templates and fills them with string values, choosing the escaping by where
 * each value stands. ParseList builds a tree of Nodes for each definition while a Scanner follows
 * the literal HTML, so a value's Place is settled before its content is known. Execute then runs
 * the tree by name, copying literals as they are. Parse has to come first; definitions from
 * several Parse calls gather in one map, and a call to another template is looked up only when it
 * runs.
 */
#include "controlplane/htmltemplate.h"

#include <cctype>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace vl::controlplane {
namespace {

// Where a value lands, decided from the literal HTML before it.
enum class Place { kText, kAttr, kURL, kJS, kBad };

// The position in the HTML between two characters. kBeforeValue stands after the '=' while no
// character of the value has been seen; the three value states differ in what ends them.
enum class State {
  kText,
  kTagName,
  kTag,
  kAttrName,
  kBeforeValue,
  kValueDQ,
  kValueSQ,
  kValueBare,
  kScript,
  kStyle,
  kComment
};

// A small HTML tokenizer whose state lasts from one Feed to the next, so template actions may
// stand inside a tag. Once it has read href=" the state is kValueDQ and attr is "href". A copy
// saves the position.
struct Scanner {
  State st = State::kText;
  std::string tag;
  bool closing = false;
  std::string attr;

  void Feed(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      // Ignores the case of the text but not of w, which has to be lower case. Text too short for
      // w does not match.
      auto lower_at = [&](size_t at, std::string_view w) {
        if (at + w.size() > s.size()) return false;
        for (size_t k = 0; k < w.size(); ++k) {
          if (std::tolower(static_cast<unsigned char>(s[at + k])) != w[k]) return false;
        }
        return true;
      };
      switch (st) {
        case State::kText:
          if (s.substr(i).starts_with("<!--")) {
            st = State::kComment;
            i += 3;
          } else if (c == '<' && i + 1 < s.size() &&
                     (std::isalpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '/')) {
            st = State::kTagName;
            tag.clear();
            closing = s[i + 1] == '/';
            // Only the '/' is skipped. The first letter of an opening tag is left for kTagName to
            // collect.
            if (closing) ++i;
          }
          break;
        case State::kTagName:
          if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
            tag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          } else {
            st = State::kTag;
            // Steps back so that the next state sees this character too. At index 0 the unsigned i
            // wraps round and the loop's ++i brings it back to 0.
            --i;
          }
          break;
        case State::kTag:
          if (c == '>') {
            // Without the closing flag the end tag of a script would open a script again.
            st = !closing && tag == "script"  ? State::kScript
                 : !closing && tag == "style" ? State::kStyle
                                              : State::kText;
          } else if (!std::isspace(static_cast<unsigned char>(c)) && c != '/') {
            st = State::kAttrName;
            attr.assign(1, static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
          }
          break;
        case State::kAttrName:
          if (c == '=') {
            st = State::kBeforeValue;
          } else if (std::isspace(static_cast<unsigned char>(c)) || c == '>' || c == '/') {
            st = State::kTag;
            --i;
          } else {
            attr += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          }
          break;
        case State::kBeforeValue:
          if (c == '"') {
            st = State::kValueDQ;
          } else if (c == '\'') {
            st = State::kValueSQ;
          } else if (!std::isspace(static_cast<unsigned char>(c))) {
            st = State::kValueBare;
            --i;
          }
          break;
        case State::kValueDQ:
          if (c == '"') st = State::kTag;
          break;
        case State::kValueSQ:
          if (c == '\'') st = State::kTag;
          break;
        case State::kValueBare:
          if (std::isspace(static_cast<unsigned char>(c)) || c == '>') {
            st = State::kTag;
            --i;
          }
          break;
        case State::kScript:
        case State::kStyle:
          // A '<' in script or style text is ordinary unless the matching end tag follows, so a
          // comparison such as a<b opens no tag.
          if (c == '<' && lower_at(i + 1, st == State::kScript ? "/script" : "/style")) {
            st = State::kTagName;
            tag.clear();
            closing = true;
            ++i;
          }
          break;
        case State::kComment:
          if (s.substr(i).starts_with("-->")) {
            st = State::kText;
            i += 2;
          }
          break;
      }
    }
  }

  // Tells where a value would land if it came next. attr still holds the latest attribute name, in
  // lower case, so HREF is matched as well.
  Place Where() const {
    switch (st) {
      case State::kText:
        return Place::kText;
      case State::kScript:
        return Place::kJS;
      case State::kValueDQ:
      case State::kValueSQ:
      case State::kBeforeValue:
      case State::kValueBare:
        if (attr == "href" || attr == "src" || attr == "action" || attr == "formaction") {
          return Place::kURL;
        }
        if (attr.starts_with("on")) return Place::kJS;
        if (attr == "style") return Place::kBad;
        return Place::kAttr;
      // Tag names, attribute names, the space between attributes, comments and style text have no
      // escaper, so ParseList refuses a value there.
      default:
        return Place::kBad;
    }
  }
};

// One step of a parsed definition. The two lists belong to kIf; without an {{else}} the second
// stays empty and a false condition prints nothing.
struct Node {
  enum Kind { kText, kValue, kIf, kCall } kind = kText;
  std::string text;  // literal text, value name or called template
  Place place = Place::kText;
  bool bare_attr = false;  // value starts an unquoted attribute value
  std::vector<Node> then_nodes, else_nodes;
};

// HTMLEscape, with NUL as U+FFFD; in an unquoted attribute value also white space, '=' and '`'
// as numeric references, since each would end or split the value. The entities themselves hold
// none of those, so they are marked after HTMLEscape.
std::string EscapeHTML(std::string_view s, bool bare) {
  std::string escaped = HTMLEscape(ReplaceAll(s, std::string_view("\0", 1), "\xef\xbf\xbd"));
  if (!bare) return escaped;
  std::string out;
  // isspace needs an unsigned value, as bytes above 0x7F could be negative in a plain char. For
  // example, a b=c becomes a&#32;b&#61;c.
  for (unsigned char c : escaped) {
    if (std::isspace(c) || c == '=' || c == '`') {
      out += Sprintf("&#%d;", static_cast<int>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string FilterURL(std::string_view v) {
  std::string lower = ToLower(TrimSpace(v));
  auto colon = lower.find(':');
  auto delim = lower.find_first_of("/?#");
  // A colon ends a scheme only if it comes before the first '/', '?' or '#'. In "/a:b" the slash
  // is at 0 and the colon at 2, so it is a path; "javascript:x" has no delimiter, so its scheme is
  // checked and refused.
  bool has_scheme = colon != std::string::npos && (delim == std::string::npos || colon < delim);
  if (has_scheme) {
    std::string scheme = lower.substr(0, colon);
    bool ok = scheme == "http" || scheme == "https" || scheme == "mailto" ||
              lower.starts_with("data:image/png;") || lower.starts_with("data:image/jpeg;") ||
              lower.starts_with("data:image/gif;");
    // The replacement is a bare fragment, so the link stays on the current page.
    if (!ok) return "#ZgotmplZ";
  }
  // Trimming and lower case serve the check alone; the value goes back as it came.
  return std::string(v);
}

// Gives a JavaScript string literal with its double quotes included, even for an empty value.
std::string EscapeJS(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (s.substr(i).starts_with("\u2028") || s.substr(i).starts_with("\u2029")) {
      // The two separators share their first two UTF-8 bytes, so the third tells them apart.
      // Adding 2 here and 1 in the loop skips all three.
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\u0022";
        break;
      case '\'':
        out += "\\u0027";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += Sprintf("\\u%04x", static_cast<int>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A missing name, an empty value and exactly "false" do not hold. Anything else does, "0" and
// "False" included.
bool Truthy(const TemplateValues& v, const std::string& name) {
  auto it = v.find(name);
  return it != v.end() && !it->second.empty() && it->second != "false";
}

}  // namespace

struct Template::Impl {
  // std::less<> lets Execute search by string_view without building a string.
  std::map<std::string, std::vector<Node>, std::less<>> defs;

  // Parses actions from `pos` until {{end}} / {{else}} / the end of the text.
  Result<std::string> ParseList(std::string_view text, size_t& pos, std::vector<Node>& out,
                                Scanner& sc, bool in_define) {
    // Returns what stopped it: "end", "else", or an empty string at the end of the text. The
    // caller decides whether that is allowed. pos is shared with the nested calls, so each goes on
    // where the last one stopped.
    for (;;) {
      size_t open = text.find("{{", pos);
      std::string_view lit =
          text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      // Text outside definitions is dropped, so blank lines or notes between them never reach the
      // output.
      if (in_define && !lit.empty()) {
        Node n;
        n.text = std::string(lit);
        out.push_back(std::move(n));
        sc.Feed(lit);
      }
      if (open == std::string_view::npos) {
        pos = text.size();
        return std::string();
      }
      size_t close = text.find("}}", open);
      if (close == std::string_view::npos) return Fail("unclosed action");
      std::string action(TrimSpace(text.substr(open + 2, close - open - 2)));
      pos = close + 2;
      if (action == "end" || action == "else") return action;
      if (action.starts_with("define ")) {
        std::string name = Unquote(action.substr(7));
        if (name.empty()) return Fail("define needs a quoted name");
        std::vector<Node> body;
        // Each definition is scanned from the plain text state.
        Scanner inner;
        auto term = ParseList(text, pos, body, inner, true);
        if (!term) return Fail(term.error());
        if (*term != "end") return Fail(Sprintf("define %q: missing {{end}}", name));
        // Stored only once its {{end}} is found. A later definition of the same name replaces the
        // earlier one.
        defs[name] = std::move(body);
        continue;
      }
      if (!in_define) return Fail(Sprintf("action %q outside a definition", action));
      if (action.starts_with("template ")) {
        std::string rest = action.substr(9);
        // The trailing dot is optional and changes nothing, as Run hands the called template the
        // same values.
        if (rest.ends_with(" .")) rest.resize(rest.size() - 2);
        Node n;
        n.kind = Node::kCall;
        n.text = Unquote(rest);
        if (n.text.empty()) return Fail("template needs a quoted name");
        out.push_back(std::move(n));
        continue;
      }
      if (action.starts_with("if ")) {
        Node n;
        n.kind = Node::kIf;
        n.text = Field(action.substr(3));
        if (n.text.empty()) return Fail(Sprintf("bad condition %q", action));
        // Both branches start from the same place in the HTML. The text after {{end}} goes on from
        // where the first branch ended, so the branches have to finish in the same context, for
        // example both inside the same quoted value.
        Scanner before = sc;
        auto term = ParseList(text, pos, n.then_nodes, sc, true);
        if (!term) return Fail(term.error());
        if (*term == "else") {
          Scanner other = before;
          term = ParseList(text, pos, n.else_nodes, other, true);
          if (!term) return Fail(term.error());
        }
        // Also catches a second {{else}} and a text that ends too early.
        if (*term != "end") return Fail("if: missing {{end}}");
        out.push_back(std::move(n));
        continue;
      }
      std::string field = Field(action);
      if (field.empty()) return Fail(Sprintf("unknown action %q", action));
      Node n;
      n.kind = Node::kValue;
      n.text = field;
      // Fixed here because sc has read exactly the literals before this value. A place without an
      // escaper fails the parse, not a later page.
      n.place = sc.Where();
      n.bare_attr = sc.st == State::kBeforeValue || sc.st == State::kValueBare;
      if (n.place == Place::kBad) {
        return Fail(Sprintf("{{%s}} stands where no value can be escaped", action));
      }
      out.push_back(std::move(n));
    }
  }

  static std::string Unquote(std::string_view s) {
    s = TrimSpace(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
      return std::string(s.substr(1, s.size() - 2));
    }
    return "";
  }
  // Accepts a dot and one plain name: ".Title" gives "Title", while "Title", "." and ".User.Name"
  // give an empty string, which the callers report as an error.
  static std::string Field(std::string_view s) {
    s = TrimSpace(s);
    if (s.size() < 2 || s[0] != '.') return "";
    for (char c : s.substr(1)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return "";
    }
    return std::string(s.substr(1));
  }

  Result<void> Run(const std::vector<Node>& nodes, const TemplateValues& v, std::string& out,
                   int depth) const {
    // Stops templates that call themselves or each other in a circle. Execute starts at 0 and only
    // calls add 1, so 20 nested calls pass and the next fails; nested ifs cost nothing.
    if (depth > 20) return Fail("templates call each other too deeply");
    for (const auto& n : nodes) {
      switch (n.kind) {
        case Node::kText:
          out += n.text;
          break;
        case Node::kValue: {
          auto it = v.find(n.text);
          // A name without a value prints as empty, not as an error.
          std::string val = it == v.end() ? "" : it->second;
          switch (n.place) {
            case Place::kText:
              out += EscapeHTML(val, false);
              break;
            case Place::kAttr:
              out += EscapeHTML(val, n.bare_attr);
              break;
            case Place::kURL:
              // The filter has to see the raw value; escaping then makes the accepted address fit
              // for the attribute, for instance by turning '&' into an entity.
              out += EscapeHTML(FilterURL(val), n.bare_attr);
              break;
            case Place::kJS:
              out += EscapeHTML(EscapeJS(val), false);
              break;
            case Place::kBad:
              return Fail("value in an unknown place");
          }
          break;
        }
        case Node::kIf:
          if (auto r = Run(Truthy(v, n.text) ? n.then_nodes : n.else_nodes, v, out, depth); !r) {
            return r;
          }
          break;
        case Node::kCall: {
          auto it = defs.find(n.text);
          if (it == defs.end()) return Fail(Sprintf("no such template %q", n.text));
          if (auto r = Run(it->second, v, out, depth + 1); !r) return r;
          break;
        }
      }
    }
    return {};
  }
};

// The special members stand below Impl because destroying it needs the complete type. A moved-from
// Template has no Impl, so it must be assigned anew before Parse or Execute.
Template::Template() : impl_(std::make_unique<Impl>()) {}
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

// May be called once per file. If it fails, definitions completed before the error stay in the
// map.
Result<void> Template::Parse(std::string_view file_name, std::string_view text) {
  size_t pos = 0;
  std::vector<Node> ignored;
  Scanner sc;
  auto term = impl_->ParseList(text, pos, ignored, sc, false);
  if (!term) return Fail(term.error().Wrap(file_name));
  // At the top level only the end of the text may stop the list, so a stray {{end}} or {{else}} is
  // an error.
  if (!term->empty()) return Fail(Sprintf("%s: unexpected {{%s}}", file_name, *term));
  return {};
}

Result<std::string> Template::Execute(std::string_view name, const TemplateValues& values) const {
  auto it = impl_->defs.find(name);
  if (it == impl_->defs.end()) return Fail(Sprintf("no such template %q", name));
  std::string out;
  // On failure the partly built page is dropped and the caller gets the error alone.
  if (auto r = impl_->Run(it->second, values, out, 0); !r) return Fail(r.error());
  return out;
}

}  // namespace vl::controlplane
