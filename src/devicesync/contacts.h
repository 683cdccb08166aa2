// Contacts: reading an Android address book, listing and exporting a device's contacts as one
// vCard file in the import root, and merging contact lists without duplicates.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devicesync/model.h"

namespace vl::devicesync {

struct ContactExportRequest {
  std::string DeviceID;
  std::vector<std::string> IDs;
  std::vector<Contact> Contacts;
  std::string Label;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("deviceId", &ContactExportRequest::DeviceID),
        json::Field("ids", &ContactExportRequest::IDs, json::kOmitEmpty),
        json::Field("contacts", &ContactExportRequest::Contacts, json::kOmitEmpty),
        json::Field("label", &ContactExportRequest::Label, json::kOmitEmpty));
  }
};

struct ContactExportReport {
  std::string Device;
  std::string Path;
  int Count = 0;
  int64_t Bytes = 0;
  int Skipped = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("device", &ContactExportReport::Device),
                           json::Field("path", &ContactExportReport::Path),
                           json::Field("count", &ContactExportReport::Count),
                           json::Field("bytes", &ContactExportReport::Bytes),
                           json::Field("skipped", &ContactExportReport::Skipped, json::kOmitEmpty));
  }
};

// A device's contacts, without empty ones, sorted.
Result<std::vector<Contact>> Contacts(std::string_view device_id);
Result<ContactExportReport> ExportContacts(const ContactExportRequest& req);
// One merged, sorted list of all `lists`, in order.
std::vector<Contact> MergeContacts(const std::vector<std::vector<Contact>>& lists);
void sortContacts(std::vector<Contact>& contacts);

// The six projection columns of one `content query` row; "NULL" reads as "".
std::map<std::string, std::string> splitContentRow(std::string_view row);
// The contacts of a `content query` output, in the order of their first row.
std::vector<Contact> parseAndroidContacts(std::string_view output);
// The error of a failed address-book query.
Error contactsReadError(std::string_view output, const Error& err);
std::string androidPhoneLabel(std::string_view data2);
std::string androidEmailLabel(std::string_view data2);
// Value with blanks, brackets, hyphens, dots and no-break spaces removed, lower-cased.
std::string normaliseNumber(std::string_view v);
// The first of each normalised value, order kept.
std::vector<ContactField> dedupeFields(std::vector<ContactField> fields);
// The last 9 of 10 or more ASCII digits, 7 to 9 as they are, "" below 7.
std::string phoneMatchKey(std::string_view v);

}  // namespace vl::devicesync
