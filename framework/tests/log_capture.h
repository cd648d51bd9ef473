// Scoped installation of the recording back-end for the infrastructure tests.
#pragma once

#include <memory>

#include "framework/logging.h"
#include "log_recorder.h"

namespace capture {

using Sink = framework_test::LogRecorder;
using Backend = framework_test::RecordingBackend;

// Installs a recording back-end for the life of the object and mutes logging
// again afterwards.
class ScopedCapture {
public:
    ScopedCapture() : sink(std::make_shared<Sink>()), backend(std::make_shared<Backend>(sink)) {
        framework::SetLoggingBackend(backend);
    }
    ~ScopedCapture() { framework::SetLoggingBackend(nullptr); }
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    std::shared_ptr<Sink> sink;
    std::shared_ptr<Backend> backend;
};

}  // namespace capture
