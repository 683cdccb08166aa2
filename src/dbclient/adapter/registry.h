// The engine registry: which adapters exist, how to make one, and the catalog the connection
// form is built from.
//
// Every adapter file registers its factory (under each of its engine names) and its catalog row
// while the program starts; after that the registry is only read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dbclient/adapter/adapter.h"

namespace vl::dbclient::adapter {

using Factory = std::function<std::unique_ptr<Adapter>()>;

// Adds an engine name. A second registration of one name ends the program with
// "adapter: duplicate registration for %q". Returns true so that it can initialise a static.
bool Register(std::string_view name, Factory factory);

// A fresh, unconnected adapter of the engine, or
// "unknown adapter: %q (available: %v)" with the registered names sorted.
Result<std::unique_ptr<Adapter>> Get(std::string_view name);

// Every registered engine name, sorted.
std::vector<std::string> RegisteredNames();

// One field of an engine's connection form.
struct CatalogField {
  std::string Name;  // the key the form sends
  std::string Label;
  std::string Type;  // "text", "number", "password" or "path"
  std::string Placeholder;
  bool Required = false;
};

// One engine as the connection form shows it.
struct CatalogEntry {
  std::string Name;  // the engine name Get takes
  std::string Label;
  std::vector<std::string> Schemes;  // URL schemes a connection string may start with
  std::string Example;               // an example connection string
  std::string Hint;
  std::vector<CatalogField> Fields;
};

// Adds the engine's catalog row; a second row for one name ends the program like Register.
bool RegisterCatalog(CatalogEntry entry);

// The rows sorted by engine name.
std::vector<CatalogEntry> Catalog();

}  // namespace vl::dbclient::adapter
