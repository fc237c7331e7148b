/*
 * Defines the bridge hook, null until a bridge runtime installs one.
 */
#include "routing/bridge_hook.h"

namespace bvm {

bridge_offer_fn g_bridge_offer = nullptr;

}  // namespace bvm
