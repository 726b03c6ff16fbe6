// Where blobs live: in PostgreSQL, in process memory, or in a directory.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kelto {

class BlobBackendKind {
public:
    enum class Kind : std::uint8_t { Postgres, Memory, Filesystem };

    static BlobBackendKind postgres() { return BlobBackendKind(Kind::Postgres, {}); }
    static BlobBackendKind memory() { return BlobBackendKind(Kind::Memory, {}); }
    // The root is kept as written; an empty root is rejected later, at client assembly.
    static BlobBackendKind filesystem(std::string root) { return BlobBackendKind(Kind::Filesystem, std::move(root)); }

    Kind kind() const noexcept { return kind_; }
    bool is_postgres() const noexcept { return kind_ == Kind::Postgres; }
    bool is_memory() const noexcept { return kind_ == Kind::Memory; }
    bool is_filesystem() const noexcept { return kind_ == Kind::Filesystem; }
    // The blob directory; empty unless the kind is Filesystem.
    const std::string& fs_root() const noexcept { return root_; }

    bool operator==(const BlobBackendKind&) const = default;

private:
    BlobBackendKind(Kind kind, std::string root) : kind_(kind), root_(std::move(root)) {}

    Kind kind_ = Kind::Postgres;
    std::string root_;
};

}  // namespace kelto
