// The block adapter: the media session's saveset operations in the
// media-server block model (64 KiB blocks, BL_OFF area first) over the DS_*
// operations of the current channel.
#include <cstring>

#include "common/bounded.h"
#include "common/log.h"
#include "datastore/datastore.h"

namespace {

// A single saveset handle per process, set up by DS_InitHandle the first time any block operation
// runs. Every DS_Block_* function works on this one handle, so they all see the same open saveset
// and the same error text.
SavesetHandle& handle() {
    static SavesetHandle h = [] {
        SavesetHandle x;
        DS_InitHandle(&x);
        return x;
    }();
    return h;
}

// The reply carries the handle's szErrorText. The failing DS_* call, or the caller's own check
// just before, must have filled it.
uint32_t fail(BCK_MESSAGE* m) {
    m->ReplyCode = KMS_RC_FAILURE;
    cm_copy_field(m->ReplyMsg, handle().szErrorText);
    return m->ReplyCode;
}

// A successful reply clears the message text. The return code can also be one of the end-of-data
// codes.
uint32_t ok(BCK_MESSAGE* m, uint32_t code = KMS_RC_OK) {
    m->ReplyCode = code;
    m->ReplyMsg[0] = '\0';
    return code;
}

}  // namespace

SavesetHandle* DS_Block_Handle() { return &handle(); }

uint32_t DS_Block_Open(BCK_MESSAGE* m) {
    SavesetHandle& h = handle();
    h.szErrorText[0] = '\0';
    char name[KMS_SAVESET_NAME_SIZE];
    // The name field may fill its array with no terminator, so strnlen bounds it to the field size
    // before the copy.
    cm_strlcpy(name, std::string_view(m->SavesetName, strnlen(m->SavesetName, sizeof m->SavesetName)), sizeof name);
    cm_copy_field(h.szSavesetName, name);
    cm_copy_field(h.SAVESET_NAME, name);
    // Any open mode other than KMS_OPEN_WRITE opens the saveset for reading.
    h.iOpenMode = m->OpenMode == KMS_OPEN_WRITE ? 1 : 0;
    double id = m->TapeID;
    // A tape id outside the int32 range, or NaN (both comparisons fail), becomes 0 rather than an
    // undefined conversion; for example 3e9 gives 0.
    h.iMediaId = id >= -2147483648.0 && id <= 2147483647.0 ? static_cast<int32_t>(id) : 0;
    // The label travels in the tape-info field of a data-store open.
    cm_copy_field(h.szTapeLabel, std::string_view(m->TapeInfo, strnlen(m->TapeInfo, sizeof m->TapeInfo)));
    LogPrintf("before DS_Open_Saveset");
    if (DS_Open_Saveset(&h) != 0) {
        LogPrintf("%l2 after DS_Open_Saveset: call failed");
        return fail(m);
    }
    LogPrintf("after DS_Open_Saveset: succeeded, szTapeLabel=%s, strIOBuffer.nSize=%ld", h.szTapeLabel,
              static_cast<long>(h.strIOBuffer.nSize));
    cm_copy_field(m->TapeInfo, h.szTapeLabel);
    // The block seen by the caller is the BL_OFF area followed by the data area that the open
    // sized.
    m->BlockSize = static_cast<uint32_t>(h.strIOBuffer.nSize) + BL_OFF;
    return ok(m);
}

uint32_t DS_Block_Write(BCK_MESSAGE* m) {
    SavesetHandle& h = handle();
    // DataLength counts only data bytes here, so it may not exceed the data area. A length of 0
    // writes a full data area.
    if (!m->Buffer || m->DataLength > static_cast<uint32_t>(h.strIOBuffer.nSize)) {
        cm_copy_field(h.szErrorText, "Invalid block for the data store");
        return fail(m);
    }
    h.strIOBuffer.data = m->Buffer + BL_OFF;
    h.strIOBuffer.nBytesToWrite = m->DataLength ? static_cast<int32_t>(m->DataLength) : h.strIOBuffer.nSize;
    if (DS_Write_Data(&h) != 0) return fail(m);
    m->TapeID = h.iMediaId;
    return ok(m);
}

uint32_t DS_Block_Read(BCK_MESSAGE* m) {
    SavesetHandle& h = handle();
    if (!m->Buffer) {
        cm_copy_field(h.szErrorText, "Invalid block for the data store");
        return fail(m);
    }
    h.strIOBuffer.data = m->Buffer + BL_OFF;
    if (DS_Read_Data(&h) != 0) return fail(m);
    m->BlockNumber = static_cast<uint32_t>(h.ullBlockCounter);
    // The length returned includes the BL_OFF area. A read that yields no bytes reports 0.
    m->DataLength = h.strIOBuffer.nBytesRead > 0 ? static_cast<uint32_t>(h.strIOBuffer.nBytesRead) + BL_OFF : 0;
    m->Segment = static_cast<uint32_t>(h.iMediaId);
    m->TapeID = h.iMediaId;
    if (!h.iEndOfData) return ok(m);
    // At end of data, a stripped end (iEndStripped 1) gives KMS_RC_EOD2; any other end gives
    // KMS_RC_EOD.
    return ok(m, h.iEndStripped == 1 ? KMS_RC_EOD2 : KMS_RC_EOD);
}

uint32_t DS_Block_Seek(BCK_MESSAGE* m) {
    SavesetHandle& h = handle();
    // Before an open has sized the buffer, DS_BLOCK_DATA stands in as the data size per block.
    uint64_t n = static_cast<uint64_t>(h.strIOBuffer.nSize > 0 ? h.strIOBuffer.nSize : DS_BLOCK_DATA);
    // The caller's byte offset counts whole blocks of n+BL_OFF bytes. Only whole blocks survive
    // the division, and they are turned into data bytes. For example, ByteCount = 2·(n+BL_OFF)+5
    // gives a target of 2·n.
    h.llSeekTarget = static_cast<int64_t>(n * (m->ByteCount / (n + BL_OFF)));
    if (DS_Move_Cursor(&h) != 0) return fail(m);
    return ok(m);
}

uint32_t DS_Block_Close(BCK_MESSAGE* m) {
    SavesetHandle& h = handle();
    // The counts are zeroed first, so a failed close reports 0 bytes.
    m->BytesWritten = 0;
    m->DedupedBytesWritten = 0;
    if (DS_Close_Saveset(&h) != 0) return fail(m);
    m->BytesWritten = static_cast<uint64_t>(h.BytesWritten);
    m->DedupedBytesWritten = static_cast<uint64_t>(h.DedupedBytesWritten);
    return ok(m);
}

uint32_t DS_Block_Abort(BCK_MESSAGE* m) {
    // The abort result is ignored, and the reply is always OK.
    DS_Abort_Saveset(&handle());
    return ok(m);
}

uint32_t DS_Block_Trailer(BCK_MESSAGE* m) {
    if (DS_Write_Saveset_Trailer(&handle()) != 0) return fail(m);
    return ok(m);
}
