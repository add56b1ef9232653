#pragma once

// The motor-safety watcher of the module this is compiled into (see MotorSafetyWatcher.cpp).
// The watcher itself starts while the module is loaded; these are the hooks its Python
// module entry point needs.
namespace norl::hal::motor::safety {

// True when this module's handler is the process's handler of the signal.
bool handlerInstalled(int signal);
// Puts this module's handler back after Python code replaced it on the module's behalf.
void reinstallHandler(int signal);
// For a signal that reached Python's own handler instead (code restored a saved Python
// handler over this module's): puts this module's handler back and acts on the signal
// as that handler would have.
void deliverSignal(int signal);
// The final stop, for a process that ends without running its exit handlers (the
// interpreter ending itself by SIGINT after an uncaught KeyboardInterrupt, a
// multiprocessing worker ending with os._exit): stops the motors unless this watcher
// already did, and holds them off. Never waits on logging.
void stopMotorsAsProcessEnds();
// An uncaught exception is about to end the program, and Python prints it before its
// shutdown starts: a print that blocks for good on a standard error nobody reads. Stops the
// motors first and holds them off until releaseMotorsAfterFailurePrinted (so no thread of
// the program drives them while the print waits); never waits on logging.
void stopMotorsAsProgramFails();
// Python's print of that exception has returned: the threads the interpreter still waits
// for and its exit work may drive the motors again, until the final stop.
void releaseMotorsAfterFailurePrinted();
// Registers the exit-time stop once more. Exit work runs in the reverse order of its
// registration, so this runs before the exit work of everything registered until now
// (the module's daemons among it): call it at the end of the module's initialisation.
void stopMotorsBeforeEarlierExitWork();
// In a child forked without exec: starts the child's own watcher thread, so that a
// signal stops the child's motors too; a signal that arrived since the fork is acted on
// at once. Call right after the fork, on the forking thread, where starting a thread is
// safe: once that thread has ended, the watcher ends the child as its last thread ends.
void rearmInForkedChild();
// True when the library was loaded on a thread other than the process's thread-group leader
// while that ran: the watcher then looks every 100 ms whether the leader has ended (in a
// child forked from a thread, the watcher must end the child once its last thread has ended)
// until markLeaderIfCurrent, called on the leader, lets it learn of that end at once.
bool leaderEndUnknown();
void markLeaderIfCurrent();

}  // namespace norl::hal::motor::safety
