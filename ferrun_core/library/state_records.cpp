// The state files' records: their JSON reader and writer, compiled here once.
#include "ferrun_core/library/state_records.hpp"

namespace ferrun_core::json {

FERRUN_JSON_RECORD(library::PersistedState);
FERRUN_JSON_RECORD(library::UserState);
FERRUN_JSON_RECORD(library::SchemaProbe);

}  // namespace ferrun_core::json
