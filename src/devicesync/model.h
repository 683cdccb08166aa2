// The records every part of device import shares: devices, folder entries, statistics, provider
// states, and the errors callers tell apart by identity.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/timefmt.h"

namespace vl::devicesync {

// What sort of device: "android", "ios" or "unknown".
using Kind = std::string;
// Whether its files can be read now: "ready", "charging", "untrusted" or "locked".
using Status = std::string;
// "photo", "video", "audio", "document" or "other".
using Category = std::string;

// One attached device as a provider sees it.
struct Device {
  std::string ID;  // provider name, ":", key
  std::string Provider;
  std::string Name;
  std::string Kind;
  std::string Status;
  std::string Hint;
  std::vector<std::string> Roots;
  // The provider's private reference for later calls; empty when the key in ID serves.
  std::string ref;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Device::ID),
                           json::Field("provider", &Device::Provider),
                           json::Field("name", &Device::Name), json::Field("kind", &Device::Kind),
                           json::Field("status", &Device::Status),
                           json::Field("hint", &Device::Hint, json::kOmitEmpty),
                           json::Field("roots", &Device::Roots, json::kOmitEmpty));
  }
};

// One item of a device folder.
struct Entry {
  std::string Path;  // clean relative device path
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
  Time Modified{};  // zero when the device reports none
  std::string Category;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("path", &Entry::Path), json::Field("name", &Entry::Name),
                           json::Field("isDir", &Entry::IsDir), json::Field("size", &Entry::Size),
                           json::Field("modified", &Entry::Modified, json::kOmitZero),
                           json::Field("category", &Entry::Category, json::kOmitEmpty));
  }
};

struct DeviceStats {
  int64_t StorageTotal = 0;
  int64_t StorageFree = 0;
  int Battery = -1;
  std::string Name;
  std::string Model;
  std::string OSVersion;
  std::string Source;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("storageTotal", &DeviceStats::StorageTotal, json::kOmitEmpty),
        json::Field("storageFree", &DeviceStats::StorageFree, json::kOmitEmpty),
        json::Field("battery", &DeviceStats::Battery),
        json::Field("name", &DeviceStats::Name, json::kOmitEmpty),
        json::Field("model", &DeviceStats::Model, json::kOmitEmpty),
        json::Field("osVersion", &DeviceStats::OSVersion, json::kOmitEmpty),
        json::Field("source", &DeviceStats::Source, json::kOmitEmpty));
  }
};

struct ProviderStatus {
  std::string name;
  bool available = false;
  std::string detail;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &ProviderStatus::name),
                           json::Field("available", &ProviderStatus::available),
                           json::Field("detail", &ProviderStatus::detail, json::kOmitEmpty));
  }
};

struct CategoryCount {
  Category category;
  int count = 0;
  int64_t bytes = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("category", &CategoryCount::category),
                           json::Field("count", &CategoryCount::count),
                           json::Field("bytes", &CategoryCount::bytes));
  }
};

// "device is no longer connected"
const Error& ErrDeviceGone();
// "an import from this device is already running"
const Error& ErrImportBusy();
// "no way to reach a USB device on this host"
const Error& ErrNoTransport();
// "this connection cannot read contacts"
const Error& ErrContactsUnsupported();
// "this file does not contain any vCards"
const Error& ErrNoVCards();
// "no thumbnail for this file"
const Error& ErrNoThumbnail();

// A duration as the answers write it, rounded to `unit` first: 1h2m3.5s, 2m0s, 850ms, 0s.
std::string durationText(Duration d, Duration unit);

}  // namespace vl::devicesync

namespace vl::devicesync {

// One phone number or e-mail address of a contact.
struct ContactField {
  std::string Value;
  std::string Label;  // "" means no type
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("value", &ContactField::Value),
                           json::Field("label", &ContactField::Label, json::kOmitEmpty));
  }
  bool operator==(const ContactField&) const = default;
};

// A contact read from a phone or a vCard file.
struct Contact {
  std::string ID;
  std::string Name;
  std::string Given;
  std::string Family;
  std::string Org;
  std::vector<ContactField> Phones;
  std::vector<ContactField> Emails;

  // No name (after trimming), no phones and no e-mails.
  bool Empty() const;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Contact::ID), json::Field("name", &Contact::Name),
                           json::Field("given", &Contact::Given, json::kOmitEmpty),
                           json::Field("family", &Contact::Family, json::kOmitEmpty),
                           json::Field("org", &Contact::Org, json::kOmitEmpty),
                           json::Field("phones", &Contact::Phones, json::kOmitEmpty),
                           json::Field("emails", &Contact::Emails, json::kOmitEmpty));
  }
};

}  // namespace vl::devicesync
