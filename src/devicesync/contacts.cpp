/*
 * Turns the rows of Android's contacts query into contacts, and lists, merges and exports them as
 * a vCard file. parseAndroidContacts gathers the many rows of one person into one Contact, with
 * splitContentRow cutting each row into columns. Contacts() resolves the device, asks its provider
 * for the list, drops empty entries and sorts the rest. ExportContacts takes that list, or
 * contacts handed to it which it merges first, and writes one new file. Numbers and e-mails are
 * compared in a normalised form, while the stored values stay as they came.
 */
#include "devicesync/contacts.h"

#include <algorithm>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "devicesync/paths.h"
#include "devicesync/registry.h"
#include "devicesync/vcard.h"

namespace vl::devicesync {
namespace {

// These names must cover the columns the query asks for: splitContentRow finds columns by this
// list, and one missing here would be read as part of the value before it.
const std::vector<std::string> kColumns = {"contact_id", "mimetype", "display_name",
                                           "data1",      "data2",    "data3"};

// Gives the local calendar day, such as 2024-03-01, so the file name matches the user's date and
// not the UTC one.
std::string localDateNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The prefixes keep numbers and e-mails apart in one table. A number with fewer than 7 digits
// gives no key, so two people are not merged because both saved the same short code.
std::vector<std::string> matchKeys(const Contact& c) {
  std::vector<std::string> keys;
  for (const auto& p : c.Phones) {
    std::string k = phoneMatchKey(p.Value);
    if (!k.empty()) keys.push_back("t:" + k);
  }
  for (const auto& e : c.Emails) {
    std::string v = ToLower(TrimSpace(e.Value));
    if (!v.empty()) keys.push_back("e:" + v);
  }
  return keys;
}

// What is already in the entry wins, and c only fills the gaps. Phones and e-mails are appended
// and then reduced, so the entry's own version of a number stays in front.
void mergeInto(Contact& into, const Contact& c) {
  if (into.Name.empty()) into.Name = c.Name;
  if (into.Given.empty()) into.Given = c.Given;
  if (into.Family.empty()) into.Family = c.Family;
  if (into.Org.empty()) into.Org = c.Org;
  into.Phones.insert(into.Phones.end(), c.Phones.begin(), c.Phones.end());
  into.Emails.insert(into.Emails.end(), c.Emails.begin(), c.Emails.end());
  std::unordered_set<std::string> seen;
  std::vector<ContactField> phones;
  for (auto& p : into.Phones) {
    std::string k = phoneMatchKey(p.Value);
    // A number too short for a match key still has to be kept once, so its normalised text stands
    // in: 112 becomes x:112, which cannot clash with a key made of digits.
    if (k.empty()) k = "x:" + normaliseNumber(p.Value);
    if (seen.insert(k).second) phones.push_back(std::move(p));
  }
  into.Phones = std::move(phones);
  into.Emails = dedupeFields(std::move(into.Emails));
}

}  // namespace

// A type code that is not in the table gives an empty label, not an error.
std::string androidPhoneLabel(std::string_view data2) {
  static const std::unordered_map<std::string_view, std::string> t = {
      {"1", "HOME"},     {"2", "CELL"},  {"3", "WORK"}, {"4", "WORK,FAX"},
      {"5", "HOME,FAX"}, {"6", "PAGER"}, {"12", "MAIN"}};
  auto it = t.find(data2);
  return it == t.end() ? "" : it->second;
}

// The codes mean different things than in the phone table: 2 is WORK here and CELL there, so the
// two lookups cannot be shared.
std::string androidEmailLabel(std::string_view data2) {
  static const std::unordered_map<std::string_view, std::string> t = {
      {"1", "HOME"}, {"2", "WORK"}, {"4", "CELL"}};
  auto it = t.find(data2);
  return it == t.end() ? "" : it->second;
}

// Removes the usual separators and lowers the case, but keeps a leading plus: "+44 (1234) 567-890"
// becomes +441234567890. The result is for comparing, not for storing.
std::string normaliseNumber(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\t' || c == ' ' || c == '(' || c == ')' || c == '-' || c == '.') continue;
    // A non-breaking space is the two bytes C2 A0 in UTF-8. C2 also starts other characters, so
    // the second byte is checked before both are dropped.
    if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < v.size() &&
        static_cast<unsigned char>(v[i + 1]) == 0xA0) {
      ++i;
      continue;
    }
    out.push_back(c);
  }
  return ToLower(out);
}

// Keeps the first of equal values together with its label, in the original order. The whole number
// counts here, unlike in phoneMatchKey, so +44 1234 567890 and 01234 567890 stay two fields.
std::vector<ContactField> dedupeFields(std::vector<ContactField> fields) {
  if (fields.size() < 2) return fields;
  std::unordered_set<std::string> seen;
  std::vector<ContactField> out;
  for (auto& f : fields) {
    if (seen.insert(normaliseNumber(f.Value)).second) out.push_back(std::move(f));
  }
  return out;
}

// The last 9 digits stand for the number, so one written with and without a country code matches:
// +44 1234 567890 and 01234 567890 both give 234567890. Seven to nine digits are used whole, and
// fewer give no key.
std::string phoneMatchKey(std::string_view v) {
  std::string digits;
  for (char c : v)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() < 7) return "";
  if (digits.size() <= 9) return digits;
  return digits.substr(digits.size() - 9);
}

// Values are not quoted and may hold ", " themselves, so the row is cut at known column names, not
// at commas. From "display_name=Bo, Chen, data1=5" comes the name "Bo, Chen", because Chen is not
// followed by a known column.
std::map<std::string, std::string> splitContentRow(std::string_view row) {
  struct Mark {
    size_t pos;       // where the column name starts
    size_t value_at;  // after its "="
    const std::string* col;
  };
  std::vector<Mark> marks;
  for (const auto& col : kColumns) {
    std::string needle = col + "=";
    for (size_t at = row.find(needle); at != std::string_view::npos;
         at = row.find(needle, at + 1)) {
      // A column name counts only at the start of the row or right after ", "; a value such as
      // "mydata1=x" is not cut.
      if (at == 0 || (at >= 2 && row.substr(at - 2, 2) == ", "))
        marks.push_back({at, at + needle.size(), &col});
    }
  }
  // Marks were collected column by column, and the loop below needs them in the order of the row,
  // where each value ends at the next mark.
  std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.pos < b.pos; });
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < marks.size(); ++i) {
    // Two characters are taken off for the ", " in front of the next column name.
    size_t end = i + 1 < marks.size() ? marks[i + 1].pos - 2 : row.size();
    // Keeps the length below from going under zero, which would wrap to a huge size_t.
    if (end < marks[i].value_at) end = marks[i].value_at;
    std::string v(TrimSpace(row.substr(marks[i].value_at, end - marks[i].value_at)));
    if (v == "NULL") v.clear();
    out.emplace(*marks[i].col, std::move(v));  // the first occurrence wins
  }
  return out;
}

// The query returns one row per name, number, e-mail or organisation, so rows are joined by
// contact_id. Contacts keep the order in which their IDs first appear, and lines that are not
// rows, or have no ID, are skipped.
std::vector<Contact> parseAndroidContacts(std::string_view output) {
  std::vector<Contact> contacts;
  std::unordered_map<std::string, size_t> index;
  for (const auto& raw : Split(output, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (!line.starts_with("Row:")) continue;
    std::string_view rest = TrimSpace(line.substr(4));
    // The row number stands between "Row:" and the first column, and this blank ends it.
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) continue;
    auto cols = splitContentRow(TrimSpace(rest.substr(sp + 1)));
    const std::string& id = cols["contact_id"];
    if (id.empty()) continue;
    // The table holds positions, not pointers, because contacts moves its elements when it grows.
    auto [it, fresh] = index.try_emplace(id, contacts.size());
    if (fresh) {
      contacts.emplace_back();
      contacts.back().ID = id;
    }
    Contact& c = contacts[it->second];
    if (c.Name.empty() && !cols["display_name"].empty()) c.Name = cols["display_name"];
    // These references stay valid while later cols lookups add missing keys, since a std::map does
    // not move its elements.
    const std::string& mime = cols["mimetype"];
    const std::string& data1 = cols["data1"];
    // What data2 means depends on the row's type: the given name here, but a label code in phone
    // and e-mail rows.
    if (mime == "vnd.android.cursor.item/name") {
      c.Given = cols["data2"];
      c.Family = cols["data3"];
    } else if (mime == "vnd.android.cursor.item/phone_v2" && !data1.empty()) {
      c.Phones.push_back({data1, androidPhoneLabel(cols["data2"])});
    } else if (mime == "vnd.android.cursor.item/email_v2" && !data1.empty()) {
      c.Emails.push_back({data1, androidEmailLabel(cols["data2"])});
    } else if (mime == "vnd.android.cursor.item/organization" && !data1.empty()) {
      if (c.Org.empty()) c.Org = data1;
    }
  }
  for (auto& c : contacts) {
    c.Phones = dedupeFields(std::move(c.Phones));
    c.Emails = dedupeFields(std::move(c.Emails));
  }
  return contacts;
}

// The refusal is recognised by the printed text, as the exit status does not tell it from other
// failures. Callers can test for it through the ErrContactsUnsupported cause.
Error contactsReadError(std::string_view output, const Error& err) {
  if (Contains(output, "SecurityException") || Contains(output, "Permission Denial")) {
    return Error::WithCause(
        "this connection cannot read contacts: this handset refuses the shell user access to the "
        "address book, which some vendor ROMs and work profiles do — the contacts cannot be read "
        "over adb on this device",
        ErrContactsUnsupported());
  }
  return Error::WithCause("reading contacts: " + err.message(), err);
}

// Sorts by name without regard to case and puts unnamed contacts last, where a plain comparison
// would put them first. Equal names are ordered by ID, compared as text, so 10 comes before 9.
void sortContacts(std::vector<Contact>& contacts) {
  std::stable_sort(contacts.begin(), contacts.end(), [](const Contact& a, const Contact& b) {
    std::string la = ToLower(a.Name), lb = ToLower(b.Name);
    if (la == lb) return a.ID < b.ID;
    if (a.Name.empty() != b.Name.empty()) return !a.Name.empty();
    return la < lb;
  });
}

Result<std::vector<Contact>> Contacts(std::string_view device_id) {
  auto res = resolveDevice(device_id);
  if (!res) return Fail(res.error());
  // Reading contacts is optional for a provider: the cast gives null when it does not implement
  // ContactsReader.
  auto* reader = dynamic_cast<ContactsReader*>(res->provider.get());
  if (!reader) {
    return Fail(Error::WithCause(
        "this connection cannot read contacts: " + res->provider->Name() +
            " reaches this device over a file-transfer protocol, which exposes storage but not "
            "the address book — connect the handset with USB debugging enabled so the panel can "
            "reach it over adb",
        ErrContactsUnsupported()));
  }
  auto list = reader->Contacts(res->device);
  if (!list) return Fail(list.error());
  std::vector<Contact> out;
  for (auto& c : *list)
    if (!c.Empty()) out.push_back(std::move(c));
  sortContacts(out);
  return out;
}

// Contacts in the request are merged and exported without reading a device; otherwise the device
// is read and, if IDs are given, narrowed to those. source holds the count before narrowing, so 10
// read and 3 chosen report 7 skipped. For contacts handed in, it is taken after the merge, so
// Skipped is 0.
Result<ContactExportReport> ExportContacts(const ContactExportRequest& req) {
  std::vector<Contact> chosen;
  std::string label;
  size_t source = 0;
  if (!req.Contacts.empty()) {
    chosen = MergeContacts({req.Contacts});
    std::string_view l = TrimSpace(req.Label);
    label = l.empty() ? "contacts" : std::string(l);
    source = chosen.size();
  } else {
    auto res = resolveDevice(req.DeviceID);
    if (!res) return Fail(res.error());
    auto list = Contacts(req.DeviceID);
    if (!list) return Fail(list.error());
    label = res->device.Name;
    source = list->size();
    if (!req.IDs.empty()) {
      std::unordered_set<std::string> want(req.IDs.begin(), req.IDs.end());
      for (auto& c : *list)
        if (want.count(c.ID)) chosen.push_back(std::move(c));
    } else {
      chosen = std::move(*list);
    }
  }
  if (chosen.empty()) {
    // A source above zero means the book had entries but none with the wanted IDs, which is a
    // different answer from an empty book.
    if (source > 0) return Fail("none of the selected contacts are still on the device");
    return Fail("this device's address book is empty — nothing to export");
  }
  // Opened only once there is something to write, so a failed selection does not get as far as the
  // disk.
  auto folder = openImportRoot(true);
  if (!folder) return Fail(folder.error());
  // Written beside its place and moved in whole under a name still free, so a kill or a full
  // disk never leaves a torn file and two exports never share one.
  std::string text = vCardFile(chosen);
  auto path = writeUniqueFile(*folder, label + "-contacts-" + localDateNow() + ".vcf", text, 0600);
  if (!path) return Fail(path.error());
  ContactExportReport rep;
  rep.Device = label;
  rep.Path = *path;
  rep.Count = static_cast<int>(chosen.size());
  rep.Bytes = static_cast<int64_t>(text.size());
  rep.Skipped = static_cast<int>(source - chosen.size());
  return rep;
}

// A contact joins the entry found through its first known key, phones before e-mails, or starts a
// new one. Earlier lists take precedence, because mergeInto keeps what an entry already has.
std::vector<Contact> MergeContacts(const std::vector<std::vector<Contact>>& lists) {
  std::vector<Contact> entries;
  std::unordered_map<std::string, size_t> table;
  for (const auto& list : lists) {
    for (const auto& c : list) {
      // The size of entries stands for "no match" and is also the position the new entry will
      // take.
      size_t target = entries.size();
      for (const auto& k : matchKeys(c)) {
        auto it = table.find(k);
        if (it != table.end()) {
          target = it->second;
          break;
        }
      }
      if (target == entries.size()) {
        entries.push_back(c);
      } else {
        mergeInto(entries[target], c);
      }
      // Keys are stored again after a merge so that links carry on: if B joins A by phone and
      // brings an e-mail, a later C with just that e-mail joins them too.
      for (const auto& k : matchKeys(entries[target])) table[k] = target;
    }
  }
  // Contacts from different devices may carry the same ID, so new ones are given. This happens
  // before the sort, so the numbers follow the order of arrival and not the final order.
  for (size_t i = 0; i < entries.size(); ++i) entries[i].ID = "merged-" + std::to_string(i);
  sortContacts(entries);
  return entries;
}

}  // namespace vl::devicesync
