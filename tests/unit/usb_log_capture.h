// Records what the default logger is asked to log while alive, printing nothing, with every
// level enabled and the given verbose level (8 turns the transfer traces on).
#pragma once

#include <easylogging++.h>

#include <algorithm>
#include <string>
#include <vector>

// Keeps each dispatched message's level and text in `lines`, in the order they were logged;
// nothing is dropped until clear() empties the vector.
class UsbLogSink : public el::LogDispatchCallback {
  public:
    struct Line {
        el::Level level;
        std::string text;
    };
    std::vector<Line> lines;

  protected:
    void handle(const el::LogDispatchData* data) override {
        lines.push_back({data->logMessage()->level(), data->logMessage()->message()});
    }
};

class UsbLogCapture {
  public:
    // Saves the verbose level and the default logger's configuration before changing them, so the
    // destructor can put both back. The copy enables every level but sends nothing to standard
    // output or a file, so the installed callback is the only place the messages reach.
    explicit UsbLogCapture(el::base::type::VerboseLevel verbose = 0)
        : saved_verbose(el::Loggers::verboseLevel()) {
        el::Logger* logger = el::Loggers::getLogger("default");
        saved = *logger->configurations();
        el::Configurations quiet = saved;
        quiet.setGlobally(el::ConfigurationType::Enabled, "true");
        quiet.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
        quiet.setGlobally(el::ConfigurationType::ToFile, "false");
        el::Loggers::reconfigureLogger(logger, quiet);
        el::Loggers::setVerboseLevel(verbose);
        el::Helpers::installLogDispatchCallback<UsbLogSink>(id);
    }

    // Removes the sink before restoring the settings, so the recorded lines go with it.
    ~UsbLogCapture() {
        el::Helpers::uninstallLogDispatchCallback<UsbLogSink>(id);
        el::Loggers::setVerboseLevel(saved_verbose);
        el::Loggers::reconfigureLogger("default", saved);
    }

    // A copy would uninstall the sink and restore the settings a second time.
    UsbLogCapture(const UsbLogCapture&) = delete;
    UsbLogCapture& operator=(const UsbLogCapture&) = delete;

    std::vector<std::string> at(el::Level level) const {
        std::vector<std::string> texts;
        for (const auto& line : sink()->lines) {
            if (line.level == level) texts.push_back(line.text);
        }
        return texts;
    }

    // Matches a whole message at that level, not part of one.
    bool has(el::Level level, const std::string& text) const {
        auto texts = at(level);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    void clear() { sink()->lines.clear(); }

  private:
    static constexpr const char* id = "usb_log_capture";
    // Looked up by id on every call; the logging library holds the sink object itself.
    UsbLogSink* sink() const { return el::Helpers::logDispatchCallback<UsbLogSink>(id); }

    el::base::type::VerboseLevel saved_verbose;
    el::Configurations saved;
};
