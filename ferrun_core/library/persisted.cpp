// The records of "library.json"'s files: their JSON reader and writer, compiled here once.
#include "ferrun_core/library/persisted.hpp"

namespace ferrun_core::json {

FERRUN_JSON_RECORD(library::FileKey);
FERRUN_JSON_RECORD(library::StereoGeometry);
FERRUN_JSON_RECORD(library::CacheAsset);
FERRUN_JSON_RECORD(library::AudioOutput);
FERRUN_JSON_RECORD(library::RemuxOutput);
FERRUN_JSON_RECORD(library::PersistedFile);

}  // namespace ferrun_core::json
