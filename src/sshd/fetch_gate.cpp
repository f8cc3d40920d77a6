#include <fmt/format.h>

#include <algorithm>

#include "gitcmd/capture.hpp"
#include "sshd/internal.hpp"

namespace vq::sshd {

namespace {

// The longest pkt-line git reads, its four digits counted.
constexpr int kMaxPacket = 65524;

std::string_view Chomped(std::string_view payload) {
    if (payload.ends_with('\n')) payload.remove_suffix(1);
    return payload;
}

// A line without "no-done" anywhere in it. Asked for, it has git answer a flush of haves with
// the pack once it is ready, before any "done"; no client asks for it over a connection that
// stays open, and git finds it wherever it follows the object id, so every trace goes.
std::string WithoutNoDone(std::string_view payload) {
    std::string line(payload);
    for (size_t at; (at = line.find("no-done")) != std::string::npos;) line.erase(at, 7);
    return fmt::format("{:04x}", line.size() + 4) + line;
}

}  // namespace

void FetchGate::FromClient(std::string_view bytes) {
    if (mode_ != Mode::Closed) held_.append(bytes);
}

void FetchGate::Granted() {
    wantsPlace_ = false;
    placeHeld_ = true;
}

std::string FetchGate::Take() {
    std::string out;
    size_t at = 0;
    while (!wantsPlace_ && at < held_.size() && mode_ != Mode::Unknown) {
        if (mode_ == Mode::Raw) {
            out.append(held_, at);
            at = held_.size();
            break;
        }
        if (mode_ == Mode::Closed) {
            at = held_.size();
            break;
        }
        if (held_.size() - at < 4) {
            at = handOverIfEnded(out, at);
            break;
        }
        const int length = gitcmd::PacketLength(std::string_view(held_).substr(at, 4));
        if (length < 0 || length == 3 || length > kMaxPacket) {
            // git refuses the line and ends: it is given the digits to say so, and no more.
            out.append(held_, at, 4);
            mode_ = Mode::Closed;
            ended_ = true;
            at = held_.size();
            break;
        }
        const size_t size = std::max(length, 4);
        if (held_.size() - at < size) {
            at = handOverIfEnded(out, at);
            break;
        }
        const std::string_view payload = std::string_view(held_).substr(at + 4, size - 4);
        const bool v0 = mode_ == Mode::V0;
        if (!passes(payload, length)) break;
        if (v0 && payload.find("no-done") != std::string_view::npos) {
            out += WithoutNoDone(payload);
        } else {
            out.append(held_, at, size);
        }
        at += size;
    }
    held_.erase(0, at);
    return out;
}

// An unfinished line held when the client's input has ended goes to git as it is: no pack
// can follow it. Where the next held byte is now.
size_t FetchGate::handOverIfEnded(std::string& out, size_t at) {
    if (!ended_) return at;
    out.append(held_, at);
    return held_.size();
}

// Whether the pkt-line may go to git now, noting what it says when it does.
bool FetchGate::passes(std::string_view payload, int length) {
    const std::string_view line = length >= 4 ? Chomped(payload) : std::string_view();
    if (mode_ == Mode::V0) {
        if (length >= 4 && line != "done") request_.Line(payload);
        if (line != "done") return true;
        if (!placeHeld_ && request_.BuildsPack()) {
            wantsPlace_ = true;
            return false;
        }
        // Nothing after it sets git to more work: the pack is the session's last answer.
        mode_ = Mode::Raw;
        return true;
    }
    if (length == 0) {
        if (answerDue_) return false;
        if (request_.BuildsPack() && !placeHeld_) {
            wantsPlace_ = true;
            return false;
        }
        answerDue_ = true;
        request_ = {};
        return true;
    }
    if (length >= 4) request_.Line(payload);
    return true;
}

void FetchGate::FromGit(std::string_view bytes) {
    while (outFollowed_ && !bytes.empty()) {
        if (outLeft_ > 0) {
            const size_t n = std::min(outLeft_, bytes.size());
            if (mode_ == Mode::Unknown) {
                first_.append(
                    bytes.substr(0, std::min(n, 16 - std::min<size_t>(first_.size(), 16))));
            }
            outLeft_ -= n;
            bytes.remove_prefix(n);
            if (outLeft_ == 0 && mode_ == Mode::Unknown) {
                mode_ = Chomped(first_) == "version 2" ? Mode::V2 : Mode::V0;
            }
            continue;
        }
        const size_t n = std::min(4 - outDigits_.size(), bytes.size());
        outDigits_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (outDigits_.size() < 4) return;
        const int length = gitcmd::PacketLength(outDigits_);
        outDigits_.clear();
        if (length < 0 || length == 3) {
            // Not git's framing: the place stays to the end of the session.
            outFollowed_ = false;
            return;
        }
        if (length >= 4) {
            outLeft_ = static_cast<size_t>(length) - 4;
        } else if (length == 0 && mode_ == Mode::V2 && answerDue_) {
            answerDue_ = false;
            placeHeld_ = false;
        }
        if (outLeft_ == 0 && mode_ == Mode::Unknown) {
            mode_ = length >= 4 && Chomped(first_) == "version 2" ? Mode::V2 : Mode::V0;
        }
    }
    // Version 0 has one answer to the one request: nothing more of the output matters.
    if (mode_ == Mode::V0 || mode_ == Mode::Raw) outFollowed_ = false;
}

}  // namespace vq::sshd
