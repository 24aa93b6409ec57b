/*
 * Hands the stored PEM text to the parser on every load.
 */
#include "platform/sim/root_store.h"

namespace parlino::platform::sim {

RootCertificates FixedRootStore::load() { return certificates_from_pem(pem_); }

}  // namespace parlino::platform::sim
