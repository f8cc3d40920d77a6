// The shared issue and patch components and the handler helpers beside them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "web/items.hpp"
#include "web/render.hpp"
#include "web/views/issues.hpp"
#include "web/views/items.hpp"

namespace vq::web::views {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the rules for who may edit, comment on and label an item, the parsing of label and
// reaction input, and the components that draw titles, badges, reaction bars, lists and comment
// threads. The rule functions take plain values, and the components write into a builder that
// Render turns into a string. The permission to edit or comment often reaches a component as a
// plain flag worked out beforehand, so a flag and a viewer can be varied apart. Fragments are
// compared byte for byte, which makes attribute order and escaping part of what is fixed here.
const std::string kThumbs = "\xF0\x9F\x91\x8D";
const std::string kHeart = "\xE2\x9D\xA4\xEF\xB8\x8F";
const std::string kRocket = "\xF0\x9F\x9A\x80";

TEST(ItemRules, EditCommentAndLabelRules) {
    const db::SessionUser admin{1, "admin", true, 0, ""}, alice{2, "alice", false, 0, ""},
        bob{3, "bob", false, 0, ""};
    // An author may edit only while the item is open; the administrator may in the other states
    // too, and also when the author is gone. A missing author matches no ordinary viewer.
    struct Case {
        const db::SessionUser* viewer;
        std::optional<int64_t> author;
        std::string status;
        bool edit;
    } cases[] = {
        {nullptr, 2, "open", false},           {&alice, 2, "open", true},
        {&alice, 2, "closed", false},          {&alice, 2, "merged", false},
        {&alice, 2, "completed", false},       {&bob, 2, "open", false},
        {&alice, std::nullopt, "open", false}, {&admin, std::nullopt, "closed", true},
        {&admin, 2, "merged", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CanEdit(c.viewer, c.author, c.status), c.edit)
            << (c.viewer ? c.viewer->Username : "anonymous") << " " << c.status;
    }
    // A completed issue still takes comments from ordinary users although its author can no longer
    // edit it; a closed one takes them from the administrator alone.
    EXPECT_TRUE(CanCommentIssue(&bob, "completed"));
    EXPECT_FALSE(CanCommentIssue(&bob, "closed"));
    EXPECT_TRUE(CanCommentIssue(&admin, "closed"));
    EXPECT_FALSE(CanCommentIssue(nullptr, "open"));
    EXPECT_TRUE(CanCommentPatch(&bob, "open"));
    // A merged patch is shut to ordinary users, even though it was not closed.
    EXPECT_FALSE(CanCommentPatch(&bob, "merged"));
    EXPECT_TRUE(CanCommentPatch(&admin, "closed"));

    db::Repo repo;
    // Alice wrote the item, but AllowUserLabels is off by default, so being the author is not
    // enough yet.
    EXPECT_FALSE(CanLabel(&alice, repo, 2));
    EXPECT_TRUE(CanLabel(&admin, repo, std::nullopt));
    repo.AllowUserLabels = true;
    EXPECT_TRUE(CanLabel(&alice, repo, 2));
    // The switch opens labelling to the item's author, not to every signed-in user.
    EXPECT_FALSE(CanLabel(&bob, repo, 2));
    EXPECT_FALSE(CanLabel(&alice, repo, std::nullopt));
}

TEST(ItemRules, LabelIDsAndReactionGrouping) {
    // One value with commas and several separate values are read alike; empty parts and parts
    // without a leading number are dropped.
    EXPECT_EQ(parseLabelIDs({"3,x,,4"}), (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(parseLabelIDs({"3", "x", "4"}), (std::vector<int64_t>{3, 4}));
    // Repeats are kept, "7x" counts as 7, and both the negative number and the one too large for
    // 64 bits are dropped.
    EXPECT_EQ(parseLabelIDs({"5,5", "7x", "-1", "99999999999999999999"}),
              (std::vector<int64_t>{5, 5, 7}));
    EXPECT_EQ(parseLabelIDs({}), std::vector<int64_t>{});

    const std::vector<db::Label> labels = {{7, 1, "a", "#fff", ""}, {3, 1, "b", "#000", ""}};
    EXPECT_EQ(labelFilterIDs({}, labels), std::vector<int64_t>{});
    // The result follows the order of the repository's labels, not that of the request: 3, 3, 9, 7
    // becomes 7, 3. The repeat collapses and the unknown 9 falls away.
    EXPECT_EQ(labelFilterIDs({3, 3, 9, 7}, labels), (std::vector<int64_t>{7, 3}));
    // A filter that names only unknown labels gives nullopt, which keeps it apart from the empty
    // list that means no filter was asked for.
    EXPECT_EQ(labelFilterIDs({9}, labels), std::nullopt);

    EXPECT_TRUE(allowedReaction(kHeart));
    // These are the first three bytes of kHeart without the three that follow. The comparison is
    // on exact bytes, so a shorter form or a trailing space is refused.
    EXPECT_FALSE(allowedReaction("\xE2\x9D\xA4"));
    EXPECT_FALSE(allowedReaction(kThumbs + " "));

    // The fields are the row's ID, the comment it belongs to (none for the item itself), the user
    // and the emoji.
    const std::vector<db::Reaction> reactions = {
        {1, std::nullopt, 5, kRocket}, {2, 9, 5, kThumbs},           {3, std::nullopt, 6, kThumbs},
        {4, std::nullopt, 7, kRocket}, {5, std::nullopt, 5, kHeart},
    };
    // Rows 1, 3, 4 and 5 belong to the item. User 5 gave the rocket in row 1 and user 7 in row 4,
    // so its count is 2 with UserReacted set. The thumb in row 3 is user 6's; user 5's own thumb
    // in row 2 is on comment 9 and must not leak in here.
    const auto item = groupReactions(reactions, std::nullopt, 5);
    ASSERT_EQ(item.size(), 3u);
    EXPECT_EQ(item[0].Emoji, kRocket);
    EXPECT_EQ(item[0].Count, 2);
    EXPECT_TRUE(item[0].UserReacted);
    EXPECT_EQ(item[1].Emoji, kThumbs);
    EXPECT_EQ(item[1].Count, 1);
    EXPECT_FALSE(item[1].UserReacted);
    // Viewer 0 matches no user in these rows, so the count stands but nothing is marked as the
    // viewer's own.
    const auto comment = groupReactions(reactions, 9, 0);
    ASSERT_EQ(comment.size(), 1u);
    EXPECT_FALSE(comment[0].UserReacted);
    EXPECT_TRUE(groupReactions(reactions, 10, 5).empty());
}

TEST(ReactionBar, PickerOffersUnusedEmojiInTableOrder) {
    const db::SessionUser viewer{2, "alice", false, 0, ""};
    // With no reactions and nobody signed in there is nothing to show or press, so not even the
    // wrapper is written.
    EXPECT_EQ(Render([](html::Builder& b) { ReactionBar(b, {}, "/r/issues/1/react", 0, nullptr); }),
              "");
    // Each entry is an emoji, its count and whether the viewer gave it. The last turns into the
    // "reacted" class.
    const std::vector<ReactionCount> used = {{kRocket, 3, true}, {kThumbs, 1, false}};
    const std::string bar =
        Render([&](html::Builder& b) { ReactionBar(b, used, "/r/issues/1/react", 42, &viewer); });
    const std::string form =
        "<form class=\"reaction-form\" method=\"POST\" "
        "action=\"/r/issues/1/react\"><input type=\"hidden\" "
        "name=\"comment_id\" value=\"42\"><input type=\"hidden\" "
        "name=\"emoji\" value=\"";
    std::string expected = "<div class=\"reaction-bar\">" + form + kRocket +
                           "\"><button type=\"submit\" class=\"reaction-btn reacted\">" + kRocket +
                           " 3</button></form>" + form + kThumbs +
                           "\"><button type=\"submit\" class=\"reaction-btn\">" + kThumbs +
                           " 1</button></form><details class=\"reaction-picker\"><summary "
                           "class=\"reaction-add-btn\">+</summary><div "
                           "class=\"reaction-picker-dropdown\">";
    // Entries 1 to 5 of the table are the unused ones the picker must offer, in table order. The
    // two emoji in use already have buttons of their own.
    for (size_t i = 1; i < 6; ++i) {
        const std::string emoji(ReactionEmojis[i]);
        expected += form + emoji + "\"><button class=\"reaction-picker-btn\" type=\"submit\">" +
                    emoji + "</button></form>";
    }
    expected += "</div></details></div>";
    EXPECT_EQ(bar, expected);

    // An anonymous reader keeps the counts, but the buttons are disabled and there is no picker.
    const std::string anonymous =
        Render([&](html::Builder& b) { ReactionBar(b, used, "/r/issues/1/react", 0, nullptr); });
    EXPECT_THAT(anonymous, HasSubstr("class=\"reaction-btn reacted\" disabled>"));
    EXPECT_THAT(anonymous, Not(HasSubstr("comment_id")));
    EXPECT_THAT(anonymous, Not(HasSubstr("reaction-picker")));
}

TEST(ItemViews, TextIsEscapedAndLinksCarryTheLabelSuffix) {
    EXPECT_EQ(LabelsQueryParam({}), "");
    // The suffix repeats the IDs as given, neither sorted nor made unique, and starts with "&"
    // because it is appended to a query that already has a parameter.
    EXPECT_EQ(LabelsQueryParam({3, 1, 3}), "&labels=3,1,3");
    const db::Label red{4, 1, "<b>bug</b>", "#b60205", ""};
    const db::Label light{5, 1, "docs", "#a2eeef", ""};
    // The text colour follows the brightness of the background: white on the dark #b60205, black
    // on the light #a2eeef.
    EXPECT_EQ(Render([&](html::Builder& b) { labelBadge(b, red); }),
              "<span class=\"label-badge\" style=\"background:#b60205;color:#ffffff\">"
              "&lt;b&gt;bug&lt;/b&gt;</span>");
    EXPECT_THAT(Render([&](html::Builder& b) { labelBadge(b, light); }),
                HasSubstr("background:#a2eeef;color:#000000"));

    config::Config cfg;
    cfg.OwnerDisplayName = "Owner";
    db::Repo repo;
    repo.Name = "r";
    db::Issue issue;
    issue.ID = 10;
    issue.Number = 3;
    issue.Title = "<script>x</script>";
    issue.Status = "open";
    issue.CreatedAt = "2024-03-05T10:00:00.000Z";
    // The copy is taken before the author is filled in, so it has neither an author ID nor a name.
    db::Issue gone = issue;
    gone.ID = 11;
    gone.Number = 2;
    gone.AuthorUsername = std::nullopt;
    issue.AuthorID = 1;
    issue.AuthorUsername = "admin";
    const std::string page = Render([&](html::Builder& b) {
        IssueList(b, cfg, nullptr, repo, {issue, gone}, "open", {{"open", 2}}, 1, 1,
                  "/r/issues?status=open&labels=4,9&page={page}", {light, red}, {4, 9},
                  {{10, {red}}});
    });
    EXPECT_THAT(page, HasSubstr(">&lt;script&gt;x&lt;/script&gt;</a>"));
    EXPECT_THAT(page, Not(HasSubstr("<script>x")));
    // A tab link swaps the status and keeps the label filter, with the ampersand escaped for the
    // attribute. Only "open" has a count in the map, so the Closed tab shows none.
    EXPECT_THAT(page, HasSubstr("<a class=\"list-tab active\" "
                                "href=\"/r/issues?status=open&amp;labels=4,9\">Open <span "
                                "class=\"tab-count\">2</span></a>"));
    EXPECT_THAT(page, HasSubstr("<a class=\"list-tab\" "
                                "href=\"/r/issues?status=closed&amp;labels=4,9\">Closed </a>"));
    EXPECT_THAT(page, HasSubstr("name=\"labels\" value=\"4\" checked>"));
    EXPECT_THAT(page, HasSubstr("name=\"labels\" value=\"5\">"));
    // The number counts the selected IDs 4 and 9, although 9 is no label in the list and has no
    // checkbox.
    EXPECT_THAT(page, HasSubstr("Filter by label<span class=\"tab-count\">2</span>"));
    // The author's username is "admin", and the configured display name is shown in its place.
    EXPECT_THAT(page, HasSubstr("<span class=\"issue-author\">opened by Owner</span>"));
    EXPECT_THAT(page, HasSubstr("<span class=\"issue-author\">opened by [Deleted user]</span>"));
    EXPECT_THAT(page, HasSubstr("<time datetime=\"2024-03-05T10:00:00.000Z\">2024-03-05</time>"));
    EXPECT_THAT(page, Not(HasSubstr("New issue")));

    // The form for the title also carries the body in a hidden field, so both are sent together.
    // Quotes, brackets and ampersands must be escaped in these attribute values.
    const std::string title = Render([&](html::Builder& b) {
        EditableTitle(b, cfg, "a \"<b>\"", true, "/r/issues/3/edit", "edit_body", "body & more");
    });
    EXPECT_THAT(title, HasSubstr("<input type=\"checkbox\" id=\"title-edit-toggle\" "
                                 "class=\"title-edit-toggle\"><div class=\"title-with-edit\">"));
    EXPECT_THAT(title, HasSubstr("value=\"a &#34;&lt;b&gt;&#34;\""));
    EXPECT_THAT(title, HasSubstr("name=\"edit_body\" value=\"body &amp; more\""));
    // Without the right to edit only the heading is left: no toggle, no form, and the action and
    // body go unused.
    EXPECT_EQ(
        Render([&](html::Builder& b) { EditableTitle(b, cfg, "t", false, "/x", "edit_body", ""); }),
        "<div class=\"title-with-edit\"><h2 class=\"issue-detail-title\">t</h2></div>");
}

TEST(ItemViews, LabelRowAndThread) {
    const db::Label a{1, 1, "a", "#ffffff", ""}, b2{2, 1, "b", "#000000", ""};
    // Without labels the row depends on the viewer: nothing at all for one who cannot label, an
    // empty row for one who can.
    EXPECT_EQ(Render([&](html::Builder& b) { LabelBadges(b, {}, {a}, false, "/r/issues/1"); }), "");
    EXPECT_EQ(Render([&](html::Builder& b) { LabelBadges(b, {}, {}, true, "/r/issues/1"); }),
              "<div class=\"issue-labels-row\"></div>");
    // Label b is already on the item, so it gets a remove form and the menu offers only a.
    const std::string row = Render([&](html::Builder& b) {
        LabelBadges(b, {b2}, {a, b2}, true, "/r/patches/1");
    });
    EXPECT_THAT(row, HasSubstr("action=\"/r/patches/1/labels/remove\""));
    EXPECT_THAT(row, HasSubstr("<select class=\"label-select\" name=\"label_id\"><option "
                               "value=\"1\">a</option></select>"));

    config::Config cfg;
    const db::SessionUser alice{2, "alice", false, 0, ""};
    ThreadComment c;
    c.ID = 7;
    c.AuthorID = 2;
    c.AuthorUsername = "<alice>";
    // BodyHTML is written out as markup, unlike the username, which is escaped. Whatever fills it
    // must hold finished HTML.
    c.BodyHTML = html::TrustedHTML("<p>hi</p>");
    c.CreatedAt = "2024-03-05T10:00:00.000Z";
    c.EditedAt = "2024-03-06T11:12:13.000Z";
    // The status and the right to comment are passed separately, so the edit form and the comment
    // form can each be switched.
    const auto thread = [&](const db::SessionUser* viewer, std::string_view status, bool can) {
        return Render([&](html::Builder& b) {
            CommentThread(b, cfg, viewer, {c}, {}, "/r/issues/1", status, can);
        });
    };
    // Alice's ID equals the comment's AuthorID and the status is open, which together bring the
    // edit form.
    const std::string open = thread(&alice, "open", true);
    EXPECT_THAT(open, HasSubstr("<strong>&lt;alice&gt;</strong>"));
    EXPECT_THAT(open, HasSubstr("action=\"/r/issues/1/comments/7/edit\""));
    // The tooltip gives the edit time to the second and drops the milliseconds.
    EXPECT_THAT(open, HasSubstr("<span class=\"edited-indicator\" title=\"Edited 2024-03-06 "
                                "11:12:13 UTC\">\xC2\xB7 edited</span>"));
    EXPECT_THAT(open, HasSubstr("<p>hi</p>"));
    EXPECT_THAT(open, HasSubstr("Add a comment"));
    // The closed status removes the edit form from Alice's own comment, and the false flag removes
    // the form for a new one.
    const std::string closed = thread(&alice, "closed", false);
    EXPECT_THAT(closed, Not(HasSubstr("/comments/7/edit")));
    EXPECT_THAT(closed, Not(HasSubstr("Add a comment")));
    EXPECT_THAT(thread(nullptr, "open", false),
                HasSubstr("<p class=\"text-muted\"><a href=\"/login\">Sign in</a> to leave a "
                          "comment.</p>"));

    // A page of a longer thread: the comments it leaves out stand as a line with a link on
    // either side of the cards, and each card is a comment's anchor. A page before the newest
    // ends there, with a link to the form at the end of the thread for one who may comment.
    const ThreadWindow window{3, 1, "/r/issues/1?before=7#later-comments",
                              "/r/issues/1?after=7#earlier-comments"};
    const auto older = [&](const db::SessionUser* viewer, bool can) {
        return Render([&](html::Builder& b) {
            CommentThread(b, cfg, viewer, {c}, {}, "/r/issues/1", "open", can, window);
        });
    };
    const std::string part = older(nullptr, false);
    // The link to earlier comments lands on that page's later-comments line, at its lower end,
    // where reading upwards goes on. The later link mirrors this.
    const std::string earlier =
        "<p class=\"text-muted\" id=\"earlier-comments\">3 earlier comments are not shown here. "
        "<a href=\"/r/issues/1?before=7#later-comments\">Show earlier comments</a></p>";
    // A count of one changes the noun, the verb and the link text to the singular.
    const std::string later =
        "<p class=\"text-muted\" id=\"later-comments\">1 later comment is not shown here. <a "
        "href=\"/r/issues/1?after=7#earlier-comments\">Show later comment</a></p>";
    EXPECT_THAT(part, HasSubstr(earlier + "<div class=\"timeline-item\" id=\"comment-7\">"));
    // For an anonymous reader the page ends with this line; the sign-in prompt does not follow it.
    EXPECT_TRUE(part.ends_with("</div>" + later)) << part;
    const std::string link =
        "<p class=\"text-muted\"><a href=\"/r/issues/1#add-comment\">Add a "
        "comment</a> after the newest comments.</p>";
    EXPECT_TRUE(older(&alice, true).ends_with(later + link));
    EXPECT_TRUE(older(&alice, false).ends_with(later));
    EXPECT_THAT(open, Not(HasSubstr("not shown here")));
    // This is the anchor that the link on a partial page points to, so the two must keep the same
    // name.
    EXPECT_THAT(open,
                HasSubstr("<div class=\"timeline-item timeline-item-new\" id=\"add-comment\">"));
}

}  // namespace
}  // namespace vq::web::views
