// The switch of each saveset operation between the media-server library and
// the data store's block adapter.
#include "common/bounded.h"
#include "common/log.h"
#include "datastore/datastore.h"
#include "media/media.h"

namespace {

int ds_not_available(BCK_MESSAGE* msg) {
    msg->ReplyCode = KMS_RC_FAILURE;
    cm_copy_field(msg->ReplyMsg, "Data stores are not available.");
    return -1;
}

const KmsDataStoreAdapter kNoDataStore = {ds_not_available, ds_not_available, ds_not_available,
                                          ds_not_available, ds_not_available, ds_not_available};
const KmsDataStoreAdapter* g_ds = &kNoDataStore;
int (*g_ds_abort)(BCK_MESSAGE*) = nullptr;

// The data store's block calls answer with their reply code; the switch
// wants 0 or -1 (end of data is not a failure).
template <uint32_t (*Op)(BCK_MESSAGE*)>
int ds_block(BCK_MESSAGE* m) {
    return Op(m) == KMS_RC_FAILURE ? -1 : 0;
}

const KmsDataStoreAdapter kDataStoreBlocks = {ds_block<DS_Block_Open>,  ds_block<DS_Block_Write>,
                                              ds_block<DS_Block_Read>,  ds_block<DS_Block_Seek>,
                                              ds_block<DS_Block_Close>, ds_block<DS_Block_Trailer>};

// A data-store call that fails without saying why still ends as a failure
// reply, never as silence taken for success.
int ds_call(int (*op)(BCK_MESSAGE*), BCK_MESSAGE* msg) {
    int ret = op(msg);
    if (ret != 0 && msg->ReplyCode == KMS_RC_OK) {
        msg->ReplyCode = KMS_RC_FAILURE;
        if (!msg->ReplyMsg[0]) cm_copy_field(msg->ReplyMsg, "Data store operation failed.");
    }
    return ret != 0 || msg->ReplyCode == KMS_RC_FAILURE ? -1 : 0;
}

// A data store answers the read of its last data with that data and the
// end of data in one reply; the read loop takes an end-of-data reply as
// carrying no block. The switch hands such a reply on as two: the data,
// then the end of data (held here until the next read).
uint32_t g_ds_held_end = KMS_RC_OK;

}  // namespace

void kms_set_data_store_adapter(const KmsDataStoreAdapter* adapter) {
    g_ds = adapter ? adapter : &kNoDataStore;
    g_ds_abort = nullptr;
}

void kms_use_data_store() {
    g_ds = &kDataStoreBlocks;
    g_ds_abort = ds_block<DS_Block_Abort>;
}

int kms_sw_abort_saveset(BCK_MESSAGE* msg) {
    if (!msg->bIsDS || !g_ds_abort) return 0;
    return ds_call(g_ds_abort, msg);
}

int kms_sw_open_saveset(BCK_MESSAGE* msg) {
    if (!msg->bIsDS) return open_saveset_in_KMS(msg);
    g_ds_held_end = KMS_RC_OK;
    LogPrintf("before DS_Open_Saveset");
    int ret = ds_call(g_ds->open, msg);
    if (ret == 0 && (msg->BlockSize <= BL_OFF || msg->BlockSize > KMS_MAX_BLOCK_SIZE)) {
        const uint32_t bs = msg->BlockSize;
        msg->ReplyCode = KMS_RC_FAILURE;
        cm_snprintf(msg->ReplyMsg, sizeof msg->ReplyMsg, "Data store answered the open with block size %u.", bs);
        ret = -1;
    }
    return ret;
}

int kms_sw_write_block(BCK_MESSAGE* msg) {
    if (!msg->bIsDS) {
        kms_call(KmsOp::WriteBlock, msg);
        return 0;
    }
    return ds_call(g_ds->write_block, msg);
}

int kms_sw_get_back_message(BCK_MESSAGE* msg) {
    if (!msg->bIsDS) kms_call(KmsOp::GetBackMessage, msg);
    return 0;  // the data store answered with the write itself
}

int kms_sw_close_saveset(BCK_MESSAGE* msg) {
    if (!msg->bIsDS) {
        kms_call(KmsOp::CloseSaveset, msg);
        return Ana_stat(msg, KMS_PH_CLOSE, 0);
    }
    g_ds_held_end = KMS_RC_OK;
    msg->BytesWritten = 0;
    msg->DedupedBytesWritten = 0;
    return ds_call(g_ds->close, msg);
}

int kms_sw_read_block(BCK_MESSAGE* msg) {
    if (!msg->bIsDS) {
        kms_call(KmsOp::ReadBlock, msg);
        return 0;
    }
    if (g_ds_held_end != KMS_RC_OK) {
        msg->ReplyCode = g_ds_held_end;
        msg->DataLength = 0;
        cm_copy_field(msg->ReplyMsg, KMS_MSG_EOD);
        g_ds_held_end = KMS_RC_OK;
        return 0;
    }
    msg->DataLength = 0;  // the reply's: what the store put in the block
    const int ret = ds_call(g_ds->read_block, msg);
    if (ret == 0 && (msg->ReplyCode == KMS_RC_EOD || msg->ReplyCode == KMS_RC_EOD2) && msg->DataLength > BL_OFF) {
        g_ds_held_end = msg->ReplyCode;
        msg->ReplyCode = KMS_RC_OK;
    }
    return ret;
}

int kms_sw_move_tape(BCK_MESSAGE* msg) {
    if (!msg->bIsDS) {
        kms_call(KmsOp::MoveTape, msg);
        return 0;
    }
    g_ds_held_end = KMS_RC_OK;
    return ds_call(g_ds->move, msg);
}

int kms_sw_write_tape_trailer(BCK_MESSAGE* msg) {
    if (!msg->bIsDS) {
        kms_call(KmsOp::WriteTapeTrailer, msg);
        return Ana_stat(msg, KMS_PH_WRITE_TRAILER, 0);
    }
    return ds_call(g_ds->write_trailer, msg);
}
