/*
 * Checks the error type's chain of causes: Wrap puts context in front of a message, Is looks for a
 * given error by identity, As finds a typed payload, and TRY hands a failure on to the caller. The
 * small functions at the top give the TRY test one failing and one succeeding path.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace vq {
namespace {

const Error ErrSentinel("not found");

struct Stale {
    std::string ref;
};

Result<int> failing() { return Fail(Wrap(ErrSentinel, "lookup")); }

Result<int> chained() {
    // On failure TRY returns the error from chained itself, so the addition below is not reached;
    // in chainedOk it yields 41, which becomes 42.
    int v = TRY(failing());
    return v + 1;
}

Result<int> ok() { return 41; }

Result<int> chainedOk() {
    int v = TRY(ok());
    return v + 1;
}

TEST(Error, IsSeesThroughWrappingByIdentity) {
    Error wrapped = Wrap(Wrap(ErrSentinel, "inner"), "outer");
    EXPECT_EQ(wrapped.Message(), "outer: inner: not found");
    EXPECT_TRUE(Is(wrapped, ErrSentinel));
    EXPECT_FALSE(Is(Error("not found"), ErrSentinel)) << "same text, different error";
    // Is searches the chain of its first argument only, so swapping the arguments changes the
    // answer.
    EXPECT_FALSE(Is(ErrSentinel, wrapped));
    // Two Wraps take two Unwraps to get back to the sentinel.
    EXPECT_TRUE(Is(wrapped.Unwrap().Unwrap(), ErrSentinel));
}

TEST(Error, TypedErrorsAreFoundByType) {
    Error typed = Error::Typed("ref changed", Stale{"refs/heads/main"});
    Error wrapped = Wrap(typed, "merge");
    ASSERT_NE(wrapped.As<Stale>(), nullptr);
    EXPECT_EQ(wrapped.As<Stale>()->ref, "refs/heads/main");
    EXPECT_EQ(Error("plain").As<Stale>(), nullptr);
}

TEST(Error, TryPropagatesAndUnwraps) {
    auto r = chained();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrSentinel));
    EXPECT_EQ(chainedOk().value(), 42);
}

TEST(Error, PathErrorKeepsErrno) {
    Error e = PathError("mkdir", "/x", ENOENT);
    EXPECT_EQ(e.Message(), "mkdir /x: no such file or directory");
    ASSERT_NE(e.As<SystemError>(), nullptr);
    EXPECT_EQ(e.As<SystemError>()->code, ENOENT);
}

}  // namespace
}  // namespace vq
