#include "dbclient/factory/factory.h"

namespace vl::dbclient {

void SetDBClientFactory(DBClientSlot& slot, std::shared_ptr<DBClientFactory> factory) {
  slot.factory = std::move(factory);
}

}  // namespace vl::dbclient
