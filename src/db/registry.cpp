/*
 * Reads and writes three tables, registry_blobs, registry_manifests and registry_tags, whose rows
 * are told apart by repository and image. LinkBlob and PutManifest fill them; a tag row holds its
 * manifest's digest, which ManifestByTag joins back to the manifest row. Removal goes from the
 * tags down to what they name, and DigestReferenced then tells whether a row of any repository
 * still mentions a digest. No method opens a transaction itself, so when a later statement fails,
 * nothing here undoes the earlier ones.
 */
#include "db/registry.hpp"

#include <fmt/format.h>

#include "db/db.hpp"

namespace vq::db {

namespace {

// The first column of every row as text, in row order.
Result<std::vector<std::string>> queryStrings(const Context& ctx, Queryer& db, std::string_view sql,
                                              Args args) {
    return db.QueryAll(ctx, sql, args, [](const RowScanner& row) -> Result<std::string> {
        std::string s;
        TRY(row.Scan(s));
        return s;
    });
}

// Reads the columns by position, so both manifest queries have to select the digest first and the
// media type second.
Result<Manifest> scanManifest(const RowScanner& row) {
    Manifest m;
    TRY(row.Scan(m.Digest, m.MediaType));
    return m;
}

}  // namespace

// A link that already exists is ignored and still counts as success, so the caller cannot tell a
// new link from a repeated one.
Result<void> RegistryQueries::LinkBlob(const Context& ctx, int64_t repoID, std::string_view image,
                                       std::string_view digest, int64_t size) {
    TRY(Self(this).Exec(ctx,
                        "INSERT OR IGNORE INTO registry_blobs (repo_id, image, digest, size) "
                        "VALUES (?, ?, ?, ?)",
                        {repoID, image, digest, size}));
    return {};
}

// Removes just this image's row; links to the same digest from other images stay. A link that was
// not there is no error.
Result<void> RegistryQueries::UnlinkBlob(const Context& ctx, int64_t repoID, std::string_view image,
                                         std::string_view digest) {
    TRY(Self(this).Exec(ctx,
                        "DELETE FROM registry_blobs WHERE repo_id = ? AND image = ? AND digest = ?",
                        {repoID, image, digest}));
    return {};
}

Result<bool> RegistryQueries::BlobLinked(const Context& ctx, int64_t repoID, std::string_view image,
                                         std::string_view digest) {
    auto count = TRY(Self(this).QueryInt(
        ctx, "SELECT COUNT(*) FROM registry_blobs WHERE repo_id = ? AND image = ? AND digest = ?",
        {repoID, image, digest}));
    return count.value_or(0) > 0;
}

// The count spans both tables without a repository filter, since one digest can be shared: two
// blob links and one manifest row give 3, hence true. Callers dropping a reference have to remove
// their own row before asking, or that row keeps the answer true.
Result<bool> RegistryQueries::DigestReferenced(const Context& ctx, std::string_view digest) {
    auto count =
        TRY(Self(this).QueryInt(ctx,
                                "SELECT (SELECT COUNT(*) FROM registry_blobs WHERE digest = ?1) + "
                                "(SELECT COUNT(*) FROM registry_manifests WHERE digest = ?1)",
                                {digest}));
    return count.value_or(0) > 0;
}

Result<std::string> RegistryQueries::PutManifest(const Context& ctx, int64_t repoID,
                                                 std::string_view image, std::string_view tag,
                                                 std::string_view digest,
                                                 std::string_view mediaType, std::string_view now) {
    auto& db = Self(this);
    // The manifest row is written before the tag, so a failure between the two leaves an untagged
    // manifest and not a tag that names nothing. Storing a digest the image already has replaces
    // its row, which also sets created_at to the new time.
    TRY(db.Exec(ctx,
                "INSERT OR REPLACE INTO registry_manifests (repo_id, image, digest, media_type, "
                "created_at) VALUES (?, ?, ?, ?, ?)",
                {repoID, image, digest, mediaType, now}));
    // Without a tag the manifest is reachable by digest alone. The empty result is the same as for
    // a tag that is new.
    if (tag.empty()) return std::string();
    // The old digest has to be read before the next statement overwrites it. If "v1" named A and
    // now gets B, the result is A, which may have lost its last tag; if the same manifest is
    // stored again, the result equals the digest passed in.
    auto previous = TRY(db.QueryText(
        ctx, "SELECT digest FROM registry_tags WHERE repo_id = ? AND image = ? AND tag = ?",
        {repoID, image, tag}));
    TRY(db.Exec(ctx,
                "INSERT OR REPLACE INTO registry_tags (repo_id, image, tag, digest, updated_at) "
                "VALUES (?, ?, ?, ?, ?)",
                {repoID, image, tag, digest, now}));
    return previous.value_or("");
}

Result<std::optional<Manifest>> RegistryQueries::ManifestByDigest(const Context& ctx,
                                                                  int64_t repoID,
                                                                  std::string_view image,
                                                                  std::string_view digest) {
    return Self(this).QueryOne(ctx,
                               "SELECT digest, media_type FROM registry_manifests "
                               "WHERE repo_id = ? AND image = ? AND digest = ?",
                               {repoID, image, digest}, scanManifest);
}

// The join compares repository, image and digest, because the same digest may be stored under
// several images. A tag whose manifest row is missing gives an empty result, just like an unknown
// tag.
Result<std::optional<Manifest>> RegistryQueries::ManifestByTag(const Context& ctx, int64_t repoID,
                                                               std::string_view image,
                                                               std::string_view tag) {
    return Self(this).QueryOne(
        ctx,
        "SELECT registry_manifests.digest, registry_manifests.media_type FROM registry_tags "
        "JOIN registry_manifests ON registry_manifests.repo_id = registry_tags.repo_id "
        "AND registry_manifests.image = registry_tags.image "
        "AND registry_manifests.digest = registry_tags.digest "
        "WHERE registry_tags.repo_id = ? AND registry_tags.image = ? AND registry_tags.tag = ?",
        {repoID, image, tag}, scanManifest);
}

Result<bool> RegistryQueries::DeleteManifest(const Context& ctx, int64_t repoID,
                                             std::string_view image, std::string_view digest) {
    auto& db = Self(this);
    // Tags go first: if the second statement fails, the manifest is merely untagged and still
    // listed by ListUntaggedManifests. In the reverse order a failure would leave tags pointing at
    // a missing manifest.
    TRY(db.Exec(ctx, "DELETE FROM registry_tags WHERE repo_id = ? AND image = ? AND digest = ?",
                {repoID, image, digest}));
    auto r = TRY(db.Exec(
        ctx, "DELETE FROM registry_manifests WHERE repo_id = ? AND image = ? AND digest = ?",
        {repoID, image, digest}));
    // Counts the manifest row alone, so false does not mean that no tag was removed.
    return r.RowsAffected > 0;
}

Result<std::string> RegistryQueries::DeleteTag(const Context& ctx, int64_t repoID,
                                               std::string_view image, std::string_view tag) {
    // RETURNING hands back the digest from the delete itself, so no separate read is needed that
    // could see a different value. The manifest row stays, even when this was its last tag.
    auto digest = TRY(Self(this).QueryText(
        ctx,
        "DELETE FROM registry_tags WHERE repo_id = ? AND image = ? AND tag = ? RETURNING digest",
        {repoID, image, tag}));
    return digest.value_or("");
}

Result<bool> RegistryQueries::DeleteUntaggedManifest(const Context& ctx, int64_t repoID,
                                                     std::string_view image,
                                                     std::string_view digest) {
    // The tag test and the delete are one statement, so no tag can be added between them. Numbered
    // parameters let the inner query reuse the three arguments.
    auto r = TRY(Self(this).Exec(
        ctx,
        "DELETE FROM registry_manifests WHERE repo_id = ?1 AND image = ?2 AND digest = ?3 "
        "AND NOT EXISTS (SELECT 1 FROM registry_tags WHERE repo_id = ?1 AND image = ?2 AND "
        "digest = ?3)",
        {repoID, image, digest}));
    // False covers two cases: the manifest is still tagged, or it was not stored at all.
    return r.RowsAffected > 0;
}

Result<void> RegistryQueries::DeleteImages(const Context& ctx, int64_t repoID,
                                           std::optional<std::string_view> image) {
    // Table names cannot be bound as parameters, so they are formatted in from this fixed list.
    // Tags come first, so a failure part way leaves no tag whose manifest this loop has removed.
    for (std::string_view table : {"registry_tags", "registry_manifests", "registry_blobs"}) {
        // An absent image is bound as NULL, which makes the first half of the condition true for
        // every row of the repository; with an image given, the comparison decides.
        TRY(Self(this).Exec(
            ctx,
            fmt::format("DELETE FROM {} WHERE repo_id = ?1 AND (?2 IS NULL OR image = ?2)", table),
            {repoID, image}));
    }
    return {};
}

Result<std::vector<std::string>> RegistryQueries::ListTags(const Context& ctx, int64_t repoID,
                                                           std::string_view image) {
    // The tags are sorted as text, not by version number, so "v10" comes before "v9".
    return queryStrings(
        ctx, Self(this),
        "SELECT tag FROM registry_tags WHERE repo_id = ? AND image = ? ORDER BY tag",
        {repoID, image});
}

// Rows of one image stand together, most recently updated first, and the tag name settles equal
// times so that the order is stable.
Result<std::vector<ImageTag>> RegistryQueries::ListImageTags(const Context& ctx, int64_t repoID) {
    return Self(this).QueryAll(
        ctx,
        "SELECT image, tag, digest, updated_at FROM registry_tags WHERE repo_id = ? "
        "ORDER BY image, updated_at DESC, tag",
        {repoID}, [](const RowScanner& row) -> Result<ImageTag> {
            ImageTag t;
            TRY(row.Scan(t.Image, t.Tag, t.Digest, t.UpdatedAt));
            return t;
        });
}

Result<std::vector<UntaggedManifest>> RegistryQueries::ListUntaggedManifests(const Context& ctx,
                                                                             int64_t repoID) {
    // The inner query matches the image as well as the digest: a manifest stored under images a
    // and b and tagged only in a is still listed for b.
    return Self(this).QueryAll(
        ctx,
        "SELECT image, digest, created_at FROM registry_manifests AS m WHERE repo_id = ?1 AND "
        "NOT EXISTS (SELECT 1 FROM registry_tags AS t WHERE t.repo_id = ?1 AND t.image = m.image "
        "AND t.digest = m.digest) ORDER BY image, created_at DESC, digest",
        {repoID}, [](const RowScanner& row) -> Result<UntaggedManifest> {
            UntaggedManifest m;
            TRY(row.Scan(m.Image, m.Digest, m.CreatedAt));
            return m;
        });
}

Result<std::map<std::string, int64_t>> RegistryQueries::ImageSizes(const Context& ctx,
                                                                   int64_t repoID) {
    // A blob linked by two images counts in full for both, so adding up the map can exceed the
    // repository's distinct bytes. An image without blob links has no entry.
    auto rows = TRY(Self(this).Query(
        ctx, "SELECT image, SUM(size) FROM registry_blobs WHERE repo_id = ? GROUP BY image",
        {repoID}));
    std::map<std::string, int64_t> out;
    while (TRY(rows.Next())) {
        std::string image;
        int64_t size = 0;
        TRY(rows.Row().Scan(image, size));
        out[std::move(image)] = size;
    }
    return out;
}

// UNION drops duplicates, so an image with both blobs and manifests appears once. It also covers
// images that have blob links but no manifest yet, or the reverse.
Result<std::vector<ImageRef>> RegistryQueries::RegistryImages(const Context& ctx) {
    return Self(this).QueryAll(
        ctx,
        "SELECT repo_id, image FROM registry_blobs UNION SELECT repo_id, image FROM "
        "registry_manifests",
        {}, [](const RowScanner& row) -> Result<ImageRef> {
            ImageRef ref;
            TRY(row.Scan(ref.RepoID, ref.Image));
            return ref;
        });
}

// Includes tagged and untagged manifests alike, in no promised order.
Result<std::vector<std::string>> RegistryQueries::ManifestDigests(const Context& ctx,
                                                                  int64_t repoID,
                                                                  std::string_view image) {
    return queryStrings(ctx, Self(this),
                        "SELECT digest FROM registry_manifests WHERE repo_id = ? AND image = ?",
                        {repoID, image});
}

Result<std::vector<std::string>> RegistryQueries::BlobDigests(const Context& ctx, int64_t repoID,
                                                              std::string_view image) {
    return queryStrings(ctx, Self(this),
                        "SELECT digest FROM registry_blobs WHERE repo_id = ? AND image = ?",
                        {repoID, image});
}

Result<std::vector<std::string>> RegistryQueries::RepoDigests(
    const Context& ctx, int64_t repoID, std::optional<std::string_view> image) {
    // Each half repeats the optional image test, and the numbered parameters let both share two
    // arguments. Without an image, a digest linked by several images comes back once, as UNION
    // removes duplicates across and within the halves.
    return queryStrings(ctx, Self(this),
                        "SELECT digest FROM registry_blobs WHERE repo_id = ?1 AND (?2 IS NULL OR "
                        "image = ?2) UNION SELECT digest FROM registry_manifests WHERE repo_id = "
                        "?1 AND (?2 IS NULL OR image = ?2)",
                        {repoID, image});
}

}  // namespace vq::db
