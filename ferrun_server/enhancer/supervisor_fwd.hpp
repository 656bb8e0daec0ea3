// The live-enhancer supervisor as the API state holds it: shared, and complete only where
// it is made and used.
#pragma once

namespace ferrun_server::enhancer {

class EnhancerSupervisor;

}  // namespace ferrun_server::enhancer
