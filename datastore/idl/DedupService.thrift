// DedupService: the remote interface between the worker's dedup connector
// and the dedup store server. The C++ client and server code is generated
// from this file at build time; nothing generated is kept in the sources.
//
// Sessions: a start method returns an i32 "conid" that names the session in
// every later call of that connection.
//
// Counting rules (server and the connector's statistics line agree on them):
// - totalChunks/totalBytes: every chunk of the object, in order, repeats
//   inside the object included;
// - newChunks/newBytes: the chunks whose data the write session had to send,
//   that is the chunks the repository did not hold when the session asked
//   for them. A chunk repeated inside one object is new at most once (its
//   first occurrence); later occurrences count as known.

namespace cpp i2dedup

struct ReplicationRequest {
}

struct ReplicationStats {
}

struct ObjectMetadata {
  1: i16 version,
  3: i64 totalChunks,
  4: i64 newChunks,
  5: i64 totalBytes,
  6: i64 newBytes,
  7: i32 runtime,
  8: i32 ctime,
  9: bool userCanceled,
  10: string softwareVersion,
  11: i64 lastFullFsck,
  12: string softwareGitId,
  20: string treeHash,
  21: i64 treePageId,
  40: ReplicationRequest replicationRequest,
  41: ReplicationStats replicationStats,
  50: list<string> history,
  60: map<string, string> kvs,
}

struct KvGetResult {
  1: string value,
}

exception ObjectNotFound {
  1: string objectId,
}

exception ObjectExistsException {
  1: string objectId,
}

exception SessionNotFound {
  1: i32 conid,
}

exception TooManySessionsException {
}

exception ChunkNotFoundException {
  1: string checksum,
  2: i32 pageId,
}

exception DataCorruptionException {
  1: string message,
}

exception Tq4EmergencyStateException {
  1: string message,
}

exception PageFileNotFoundException {
  1: i32 pageId,
}

exception RetryLaterException {
  1: i32 backOffForMs,
}

exception TooManyLogMessages {
}

exception UnsupportedLogMessageLevel {
}

exception ServerInShutdownException {
}

exception Issue246Exception {
}

// Declared by the service for its administrative methods; the connector
// names them in its error texts only.
exception ReplicationSessionNotFoundException {
}

exception CouldNotStartSnapshotException {
  1: string message,
}

exception S3IllegalStateException {
  1: string message,
}

// Only the methods the transfer worker and its tools call are declared here,
// in the service's declaration order; the administrative methods (garbage
// collection, consistency check, repair, snapshots, replication, cloud
// storage) are not part of this program.
service DedupService {
  string getRepoLabel(),

  void appendToLogging(1: i32 level, 2: string logMessage)
    throws (1: TooManyLogMessages tooManyMessages, 2: UnsupportedLogMessageLevel unknownLevel),

  void flushData(),

  i32 startDedup(1: string filename)
    throws (1: TooManySessionsException tooManySessions, 6: Tq4EmergencyStateException emergencyState),

  i32 startDedupWithOverwrite(1: string filename)
    throws (1: TooManySessionsException tooManySessions, 6: Tq4EmergencyStateException emergencyState),

  // One bit per 20-byte digest of `hashes`, most significant bit of byte 0
  // first: set when the server needs that chunk's data.
  binary testHashes(1: i32 conid, 2: binary hashes)
    throws (1: SessionNotFound notFound),

  // The data of the next chunk whose bit was set, in chunk order.
  void append(1: i32 conid, 2: binary data)
    throws (1: SessionNotFound notFound),

  i32 startRecover(1: string filename)
    throws (1: TooManySessionsException tooManySessions, 2: ObjectNotFound notFound,
            3: ChunkNotFoundException chunkNotFound, 5: DataCorruptionException dataCorruptionException,
            6: Tq4EmergencyStateException emergencyState),

  // Up to howManyBytes bytes from the read position; empty at the end.
  binary recover(1: i32 conid, 2: i32 howManyBytes)
    throws (1: SessionNotFound notFound, 3: DataCorruptionException dataCorruptionException,
            6: Tq4EmergencyStateException emergencyState, 7: ChunkNotFoundException chunkNotFound),

  void skip(1: i32 conid, 2: i64 skipBytes)
    throws (1: SessionNotFound notFound),

  void rewind(1: i32 conid)
    throws (1: SessionNotFound notFound),

  void close(1: i32 conid)
    throws (1: SessionNotFound notFound, 2: ObjectExistsException objExists),

  void closeKv(1: i32 conid, 2: string key, 3: string value)
    throws (1: SessionNotFound notFound, 2: ObjectExistsException objExists),

  void cleanup(),

  ObjectMetadata getObjectMetadata(1: string filename)
    throws (1: ObjectNotFound notFound),

  KvGetResult objectKvGet(1: string oid, 2: string key),
}
