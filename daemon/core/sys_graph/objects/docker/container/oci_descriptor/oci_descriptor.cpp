/*
 * Describes as constant tables how an OCI descriptor and its nested platform record are read from
 * JSON and shown in GraphQL. Each row pairs a graph name and type with the JSON key and the
 * decoding kind, so there is no logic here: code given a table walks its rows. The descriptor
 * reaches the platform through a pointer in its own row, and both tables are visible outside
 * through the header's extern declarations.
 */
#include "daemon/core/sys_graph/objects/docker/container/oci_descriptor/oci_descriptor.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

// The dots in `os.version` and `os.features` belong to the OCI key names themselves and are not
// paths into nested objects. GraphQL names cannot hold a dot, hence the underscores on the graph
// side.
constexpr Field kOciPlatformFields[] = {
    {"architecture", "String", "\nThe CPU architecture, for example `amd64` or `ppc64`.",
     "architecture", Kind::Text},
    {"os", "String", "\nThe operating system, for example `linux` or `windows`.", "os", Kind::Text},
    {"os_version", "String", "\nThe OS version, for example on Windows `10.0.19041.1165`.",
     "os.version", Kind::Text},
    {"os_features", "[String!]",
     "\nA list of required OS features.\n\nFor example, on Windows this might include `win32k`.",
     "os.features", Kind::TextList},
    {"variant", "String", "\nThe CPU variant, for example `v7` to specify ARMv7.", "variant",
     Kind::Text},
};

// The `platform` row takes the address of kOciPlatform before its definition below, which works
// because the header has already declared it.
constexpr Field kOciDescriptorFields[] = {
    {"media_type", "String", "\nThe media type of the object this schema refers to.", "mediaType",
     Kind::Text},
    {"digest", "String", "\nThe digest of the targeted content.", "digest", Kind::Text},
    {"size", "Bytes", "\nThe size in bytes of the blob.", "size", Kind::I64},
    {"urls", "[String!]", "\nList of URLs from which this object may be downloaded.", "urls",
     Kind::TextList},
    {"annotations", "JSONObject", "\nArbitrary metadata relating to the targeted content.",
     "annotations", Kind::TextMap},
    {"data", "String",
     "\nEmbedded content data (base64-encoded in JSON form).\n\nIf present, can be used directly "
     "to avoid fetching.",
     "data", Kind::Text},
    {"platform", "OciPlatform", "\nPlatform description for the targeted content.", "platform",
     Kind::Object, &kOciPlatform},
    {"artifact_type", "String", "\nThe IANA media type of this artifact.", "artifactType",
     Kind::Text},
};

}  // namespace

// Stands outside the unnamed namespace, and after the header's extern declaration, because a
// constexpr object would otherwise have internal linkage and other sources could not link to it.
constexpr ObjectTable kOciPlatform{
    "OciPlatform",
    "\nDescribes the platform which the image in the manifest runs on,\nas defined in the OCI "
    "Image Index Specification.",
    kOciPlatformFields};
constexpr ObjectTable kOciDescriptor{
    "OciDescriptor",
    "\nA descriptor containing digest, media type, size, and platform info,\nas defined in the OCI "
    "Content Descriptors Specification.",
    kOciDescriptorFields};

}  // namespace zelkd::core::sys_graph::objects::docker
