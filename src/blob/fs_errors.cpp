/*
 * Builds the errors of the filesystem blob store's file work as backend errors. The detail sits in
 * an ErrorSource: IoErrorSource joins an error code to what was being done, and TextSource holds a
 * fixed text. All four share the message "blob filesystem error" except the touch-task failure,
 * the only one passing true.
 */
#include "blob/fs_errors.hpp"

#include <memory>

namespace kelto {
namespace {

class IoErrorSource final : public ErrorSource {
public:
    IoErrorSource(std::error_code ec, std::string doing) : ec_(ec), doing_(std::move(doing)) {}
    // Gives text such as "flushing root/ab: Input/output error"; the system message is fetched
    // only when describe runs.
    std::string describe() const override { return doing_ + ": " + ec_.message(); }

private:
    std::error_code ec_;
    std::string doing_;
};

class TextSource final : public ErrorSource {
public:
    explicit TextSource(std::string text) : text_(std::move(text)) {}
    std::string describe() const override { return text_; }

private:
    std::string text_;
};

}  // namespace

Error blob_fs_error(std::error_code ec, std::string doing) {
    return Error::backend("blob filesystem error", std::make_unique<IoErrorSource>(ec, std::move(doing)), false);
}

Error blob_file_size_mismatch(std::string path, std::uint64_t file_size, std::uint64_t row_size) {
    // The text is built at once and names both lengths, for example "blob file P is 10 bytes; its
    // record says 12".
    return Error::backend("blob filesystem error",
                          std::make_unique<TextSource>("blob file " + path + " is " + std::to_string(file_size) +
                                                       " bytes; its record says " + std::to_string(row_size)),
                          false);
}

Error blob_fs_task_failed() {
    return Error::backend("blob filesystem error", std::make_unique<TextSource>("background task failed"), false);
}

Error blob_fs_touch_task_failed() {
    // The true flag here, which the header calls retryable, sets it apart from the other three.
    return Error::backend("blob filesystem task join error", std::make_unique<TextSource>("touch task failed"), true);
}

}  // namespace kelto
