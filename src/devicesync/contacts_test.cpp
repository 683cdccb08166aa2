#include "devicesync/contacts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/pending_output.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"
#include "devicesync/test_fakes.h"
#include "devicesync/vcard.h"

namespace vl::devicesync {
namespace {

TEST(SplitContentRow, ValuesWithCommas) {
  auto cols = splitContentRow(
      "contact_id=7, mimetype=vnd.android.cursor.item/phone_v2, display_name=Smith, John, "
      "data1=a, b data2 c, data2=2, data3=NULL");
  EXPECT_EQ(cols["contact_id"], "7");
  EXPECT_EQ(cols["display_name"], "Smith, John");
  EXPECT_EQ(cols["data1"], "a, b data2 c");
  EXPECT_EQ(cols["data2"], "2");
  EXPECT_EQ(cols["data3"], "");

  // A value holding ", data2=" is cut there: that is the next column as far as the row says.
  auto cut = splitContentRow("contact_id=1, data1=x, data2=y, data2=2");
  EXPECT_EQ(cut["data1"], "x");
  EXPECT_EQ(cut["data2"], "y");  // the first occurrence gives the value
  auto odd = splitContentRow("xdata1=nope, contact_id=, mimetype=m");
  EXPECT_EQ(odd.count("data1"), 0u);
  EXPECT_EQ(odd["contact_id"], "");
}

TEST(TypeTables, AndroidLabels) {
  const std::pair<const char*, const char*> phones[] = {
      {"1", "HOME"},  {"2", "CELL"},  {"3", "WORK"}, {"4", "WORK,FAX"}, {"5", "HOME,FAX"},
      {"6", "PAGER"}, {"12", "MAIN"}, {"0", ""},     {"7", ""},         {"", ""}};
  for (auto [in, want] : phones) EXPECT_EQ(androidPhoneLabel(in), want) << in;
  const std::pair<const char*, const char*> emails[] = {
      {"1", "HOME"}, {"2", "WORK"}, {"4", "CELL"}, {"3", ""}};
  for (auto [in, want] : emails) EXPECT_EQ(androidEmailLabel(in), want) << in;
}

TEST(DedupeFields, FirstOfEachNumberStays) {
  auto got = dedupeFields({{"+49 (30) 123-45.67", "CELL"},
                           {"+4930123-4567", "HOME"},
                           {"+49\u00a030 1234567", ""},
                           {"A@Example.org", "WORK"},
                           {"a@example.org", "HOME"}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (ContactField{"+49 (30) 123-45.67", "CELL"}));
  EXPECT_EQ(got[1].Label, "WORK");
}

TEST(AndroidContacts, EmptyOnesAndOrgOnly) {
  auto list = parseAndroidContacts(
      "Row: 0 contact_id=5, mimetype=vnd.android.cursor.item/organization, display_name=NULL, "
      "data1=Org Only, data2=NULL, data3=NULL\n"
      "Row: 1 contact_id=6, mimetype=vnd.android.cursor.item/name, display_name=NULL, data1=NULL, "
      "data2=, data3=\n"
      "Row:broken\n"
      "noise\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].Empty());
  EXPECT_TRUE(list[1].Empty());
}

TEST(MergeContacts, Table) {
  auto c = [](std::string name, std::vector<std::string> phones, std::vector<std::string> mails) {
    Contact k;
    k.Name = std::move(name);
    for (auto& p : phones) k.Phones.push_back({p, ""});
    for (auto& m : mails) k.Emails.push_back({m, ""});
    return k;
  };
  // 12 digits with the country prefix and 11 with a leading 0 share their last 9.
  auto joined =
      MergeContacts({{c("Anna", {"+49 30 12345678"}, {})}, {c("", {"030 12345678"}, {})}});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].Name, "Anna");
  EXPECT_EQ(joined[0].Phones.size(), 1u);
  EXPECT_EQ(joined[0].ID, "merged-0");

  auto short_numbers = MergeContacts({{c("A", {"123456"}, {}), c("B", {"123456"}, {})}});
  EXPECT_EQ(short_numbers.size(), 2u);

  auto mails = MergeContacts({{c("A", {}, {"X@Example.org"})}, {c("A2", {}, {" x@example.org"})}});
  ASSERT_EQ(mails.size(), 1u);

  // C joins A by its phone; B stays apart though C shares its e-mail.
  auto abc = MergeContacts({{c("A", {"0301234567"}, {}), c("B", {}, {"e@x.org"}),
                             c("C", {"030 1234567"}, {"e@x.org"})}});
  ASSERT_EQ(abc.size(), 2u);
  EXPECT_EQ(abc[0].Name, "A");
  EXPECT_EQ(abc[0].Emails.size(), 1u);
  EXPECT_EQ(abc[1].Name, "B");
}

TEST(SortContacts, IdsAsTextNamesFirst) {
  std::vector<Contact> v(4);
  v[0].ID = "merged-2";
  v[0].Name = "bob";
  v[1].ID = "merged-10";
  v[1].Name = "Bob";
  v[2].ID = "x";
  v[2].Name = "";
  v[3].ID = "y";
  v[3].Name = "alice";
  sortContacts(v);
  EXPECT_EQ(v[0].ID, "y");
  EXPECT_EQ(v[1].ID, "merged-10");
  EXPECT_EQ(v[2].ID, "merged-2");
  EXPECT_EQ(v[3].ID, "x");
}

class ExportTest : public ::testing::Test {
 protected:
  vl::testing::TempDir root_{"vl-export"};
  vl::testing::ScopedEnv env_{"VL_DEVICE_IMPORT_DIR", root_.path()};
};

TEST_F(ExportTest, SuppliedContactsNameModeAndNumbering) {
  ContactExportRequest req;
  Contact a;
  a.Name = "Anna";
  a.Phones = {{"+49 30 1234567", "CELL"}};
  req.Contacts = {a};
  req.Label = "  ";
  auto first = ExportContacts(req);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Device, "contacts");
  EXPECT_TRUE(first->Path.starts_with(root_.path() + "/contacts-contacts-"));
  EXPECT_TRUE(first->Path.ends_with(".vcf"));
  EXPECT_EQ(first->Count, 1);
  struct stat st;
  ASSERT_EQ(::stat(first->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, first->Bytes);
  auto second = ExportContacts(req);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Path, first->Path.substr(0, first->Path.size() - 4) + " (2).vcf");
}

std::set<std::string> entries(const std::string& path) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(path))
    out.insert(e.path().filename().string());
  return out;
}

// Exports `contacts` in a child whose files may not grow past 1 KiB, as a full disk stops a
// write. With that limit's signal at its default the child dies mid-write, as a killed panel
// does; with it ignored the write fails and the child exits 3 when the export said so.
int exportInLimitedChild(bool killed, const std::vector<Contact>& contacts) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit none {
      0, 0
    }, small{1024, 1024};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    ContactExportRequest req;
    req.Contacts = contacts;
    req.Label = "phone";
    auto rep = ExportContacts(req);
    bool told = !rep && rep.error().message().starts_with("writing ") &&
                Contains(rep.error().message(), "/phone-contacts-");
    ::_exit(told ? 3 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST_F(ExportTest, AStoppedWriteLeavesNothingUnderTheFinalName) {
  vl::testing::WorkDir work("vl-export-work");
  ASSERT_TRUE(MkdirAll(std::string(kPendingNotesDir)));
  std::vector<Contact> many(100);
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].Name = "Contact " + std::to_string(i);
    many[i].Phones = {{"+49 30 555" + std::to_string(1000 + i), "CELL"}};
  }
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed mid-write" : "write failed");
    int status = exportInLimitedChild(killed, many);
    if (killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
      // The start after the kill removes the temporary its note names.
      EXPECT_EQ(RemovePendingLeftovers(std::string(kPendingNotesDir)), 1);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    }
    EXPECT_EQ(entries(root_.path()), std::set<std::string>{});
    EXPECT_EQ(entries(std::string(kPendingNotesDir)), std::set<std::string>{});
  }

  ContactExportRequest req;
  req.Contacts = many;
  req.Label = "phone";
  auto rep = ExportContacts(req);
  ASSERT_TRUE(rep) << rep.error().message();
  std::string want = vCardFile(MergeContacts({many}));
  ASSERT_GT(want.size(), 1024u);
  EXPECT_EQ(*ReadFile(rep->Path), want);
  EXPECT_EQ(rep->Bytes, static_cast<int64_t>(want.size()));
  struct stat st;
  ASSERT_EQ(::stat(rep->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(root_.path()), std::set<std::string>{BaseName(rep->Path)});
  EXPECT_EQ(entries(std::string(kPendingNotesDir)), std::set<std::string>{});
}

class ContactsDevice : public fakes::FakeProvider, public ContactsReader {
 public:
  ContactsDevice() : FakeProvider("adb") {}
  Result<std::vector<Contact>> Contacts(const Device&) override { return list; }
  std::vector<Contact> list;
};

TEST_F(ExportTest, FromADeviceBySelection) {
  auto p = std::make_shared<ContactsDevice>();
  p->addDevice("S", "Pixel 7");
  Contact a, b;
  a.ID = "1";
  a.Name = "Anna";
  b.ID = "2";
  b.Name = "Bo";
  p->list = {a, b};
  auto plain = std::make_shared<fakes::FakeProvider>("wpd");
  plain->addDevice("K", "Camera");
  fakes::RegistryGuard guard({p, plain});

  ContactExportRequest req;
  req.DeviceID = "adb:S";
  req.IDs = {"2"};
  req.Label = "ignored";
  auto rep = ExportContacts(req);
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->Device, "Pixel 7");
  EXPECT_EQ(rep->Count, 1);
  EXPECT_EQ(rep->Skipped, 1);
  EXPECT_TRUE(Contains(*ReadFile(rep->Path), "FN:Bo\r\n"));

  req.IDs = {"9"};
  auto gone = ExportContacts(req);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "none of the selected contacts are still on the device");
  p->list.clear();
  req.IDs.clear();
  auto empty = ExportContacts(req);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "this device's address book is empty — nothing to export");

  auto unsupported = Contacts("wpd:K");
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(unsupported.error().Is(ErrContactsUnsupported()));
  EXPECT_TRUE(unsupported.error().message().starts_with(
      "this connection cannot read contacts: wpd reaches this device over a file-transfer"));
}

}  // namespace
}  // namespace vl::devicesync
