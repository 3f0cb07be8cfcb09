package org.kestrom.core;

import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.lang.ref.Cleaner;
import java.util.concurrent.locks.Lock;
import java.util.function.LongConsumer;
import java.util.function.LongFunction;

/**
 * One C handle and its release, shared by the object that owns it and that object's {@link
 * Cleaner} registration (which must not reach the owner).
 *
 * <p>Every native call holds the handle with {@link #acquire} and gives it back with {@link
 * #release}. {@link #close} marks it closed: no new call can acquire it, and the handle is freed by
 * whichever comes last of the close and the calls in flight, exactly once. So a close racing a
 * call, or the cleaner running while a call on an otherwise unreachable object is still in the
 * native code, never frees the handle under the call.
 */
final class Handle implements Runnable {
  static final Cleaner CLEANER = Cleaner.create();

  // state: the number of calls in flight, times two, plus one once closed.
  private static final VarHandle STATE;

  static {
    try {
      STATE = MethodHandles.lookup().findVarHandle(Handle.class, "state", long.class);
    } catch (ReflectiveOperationException e) {
      throw new ExceptionInInitializerError(e);
    }
  }

  private static final long CLOSED = 1;
  private static final long CALL = 2;

  @SuppressWarnings("unused") // read and written through STATE
  private volatile long state;

  private final long pointer;
  private final LongConsumer free;
  private final String owner;

  /** A handle for |pointer|, which |free| releases, owned by an object of class |owner|. */
  Handle(String owner, long pointer, LongConsumer free) {
    this.pointer = pointer;
    this.free = free;
    this.owner = owner;
  }

  /**
   * Registers the handle's release with the cleaner, for when |owner| becomes unreachable without
   * having been closed. The owner's constructor calls it last.
   */
  Cleaner.Cleanable register(Object owner) {
    return CLEANER.register(owner, this);
  }

  /** Holds the handle for one call; throws IllegalStateException once it is closed. */
  long acquire() {
    for (;;) {
      final long s = (long) STATE.getVolatile(this);
      if ((s & CLOSED) != 0) throw new IllegalStateException(owner + " is closed");
      if (STATE.compareAndSet(this, s, s + CALL)) return pointer;
    }
  }

  /** Gives back what {@link #acquire} held; frees the handle when it was the last use of a closed one. */
  void release() {
    final long s = (long) STATE.getAndAdd(this, -CALL) - CALL;
    if (s == CLOSED) free.accept(pointer);
  }

  /**
   * Runs |call| with the pointer, holding |lock| (an object's read lock for a read, its write lock
   * for a change) and the handle itself for the call, so that no close() can free it meanwhile.
   */
  <T> T locked(Lock lock, LongFunction<T> call) {
    lock.lock();
    try {
      final long pointer = acquire();
      try {
        return call.apply(pointer);
      } finally {
        release();
      }
    } finally {
      lock.unlock();
    }
  }

  /** Closes the handle: freed now, or by the last call in flight. Idempotent. */
  void close() {
    for (;;) {
      final long s = (long) STATE.getVolatile(this);
      if ((s & CLOSED) != 0) return;
      if (STATE.compareAndSet(this, s, s | CLOSED)) {
        if (s == 0) free.accept(pointer);
        return;
      }
    }
  }

  boolean isClosed() {
    return ((long) STATE.getVolatile(this) & CLOSED) != 0;
  }

  /** The cleaner's action: closes the handle of an object that was never closed. */
  @Override
  public void run() {
    close();
  }
}
