// StreamingCheck: whether a headset is streaming right now; the job queue holds remux jobs
// back while it says so. The composition hands it in; it is called outside every lock.
#pragma once

#include <functional>

namespace ferrun_jobs {

using StreamingCheck = std::function<bool()>;

}  // namespace ferrun_jobs
