// The shared media records: their JSON reader and writer, compiled here once.
#include "ferrun_core/media/records.hpp"

namespace ferrun_core::json {

FERRUN_JSON_RECORD(media::ContentRect);
FERRUN_JSON_RECORD(media::VideoSummary);
FERRUN_JSON_RECORD(media::AudioSummary);
FERRUN_JSON_RECORD(media::StereoInfo);

}  // namespace ferrun_core::json
