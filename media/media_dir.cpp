// LIST KMS: the directory of the tape in the media-server session's drive.
#include <string_view>

#include "common/bounded.h"
#include "common/log.h"
#include "media/listing.h"
#include "media/media.h"
#include "media/restore.h"
#include "transfer/engine.h"

namespace {

// Length of a fixed-size reply field up to its NUL, but never past `size`. It is used with "%.*s"
// so that an unterminated name or info field is not read beyond its array.
std::string_view field(const char* p, size_t size) { return {p, strnlen(p, size)}; }

}  // namespace

int ListMediaDirectory(VUZA_THREAD_INFO* ti) {
    char err[512] = "";
    VuzaPeer peer;
    // Without a data connection the function returns before the directory is opened, so there is
    // nothing to close.
    if (vuza_peer_of(ti, &peer, err, sizeof err) != 0) {
        LogPrintf("%l0 ListMediaDirectory: %s", err);
        return -1;
    }
    RestorePeerSink sink(peer, ti);
    const VuzaWatch watch = vuza_watch_of(ti);
    // A directory line: the entry line with its longest name and information.
    char line[KMS_SAVESET_NAME_SIZE + KMS_TAPE_INFO_SIZE + 128];
    auto send = [&](size_t len) {
        if (sink.write(watch, line, len, err, sizeof err) == 0) return true;
        LogPrintf("%l0 ListMediaDirectory: send failed: %s", err);
        return false;
    };

    BCK_MESSAGE m{};
    kms_call(KmsOp::OpenDir, &m);
    // A failed open sends only its FAILURE line and skips the close. The result then depends only
    // on whether that line could be sent.
    if (m.ReplyCode == KMS_RC_FAILURE) {
        LogPrintf("%l0 ListMediaDirectory: open_dir_in_KMS: %s", m.ReplyMsg);
        return send(cm_snprintf(line, sizeof line, "KMS DIR: FAILURE: %s\r\n", m.ReplyMsg)) ? 0 : -1;
    }
    bool sent = true;
    for (;;) {
        // The record is cleared before each read so that no field of the previous entry carries
        // into this one.
        m = BCK_MESSAGE{};
        kms_call(KmsOp::ReadDirEntry, &m);
        size_t n = 0;
        switch (m.ReplyCode) {
            case KMS_RC_OK:
                n = cm_snprintf(line, sizeof line, "TAPE:%d SEG:%d NAME:%.*s INFO:%.*s TYPE:%d\r\n",
                                static_cast<int>(m.FirstTape), static_cast<int>(m.FirstSegment),
                                static_cast<int>(field(m.SavesetName, sizeof m.SavesetName).size()), m.SavesetName,
                                static_cast<int>(field(m.TapeInfo, sizeof m.TapeInfo).size()), m.TapeInfo,
                                static_cast<int>(m.EntryType));
                break;
            case KMS_RC_FILEMARK:
                n = cm_snprintf(line, sizeof line, "KMS DIR: FILEMARK\r\n");
                break;
            case KMS_RC_END_OF_TAPE:
                n = cm_snprintf(line, sizeof line, "KMS DIR: END OF TAPE\r\n");
                break;
            case KMS_RC_FAILURE:
                // The phase-23 analysis only logs here; its result is ignored and the FAILURE line
                // is sent regardless.
                Ana_stat(&m, KMS_PH_DIR_ENTRY, 0);
                n = cm_snprintf(line, sizeof line, "KMS DIR: FAILURE: %s\r\n", m.ReplyMsg);
                break;
            default:
                n = cm_snprintf(line, sizeof line, "KMS DIR: UNKNOWN RETURN CODE: %d\r\n",
                                static_cast<int>(m.ReplyCode));
                break;
        }
        sent = send(n);
        // The loop stops after the first line that is not an entry, once that line is sent. For
        // example: entries, then "FILEMARK", then the loop ends. A failed send also stops it.
        if (!sent || m.ReplyCode != KMS_RC_OK) break;
    }

    m = BCK_MESSAGE{};
    // The close runs after every loop exit, including a failed send. A close failure gives -1 even
    // when all lines were sent.
    kms_call(KmsOp::CloseDir, &m);
    if (m.ReplyCode == KMS_RC_FAILURE) {
        LogPrintf("%l0 ListMediaDirectory: close_dir_in_KMS: %s", m.ReplyMsg);
        return -1;
    }
    return sent ? 0 : -1;
}
