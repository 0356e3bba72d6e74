// Typings of the orvel-teclas native module.

/** Whether Input Monitoring access is already granted. */
export declare function permiso(): boolean;

/** Asks for Input Monitoring access; true when it is granted. */
export declare function pedirPermiso(): boolean;

/**
 * Starts listening for taps of the Fn (Globe) key, replacing any earlier
 * listener. `callback` is called with no arguments once per tap. Returns
 * whether the listener is running (false without Input Monitoring access).
 * Throws a TypeError when `callback` is not a function. The listener does not
 * keep the process alive.
 */
export declare function escucharFn(callback: (this: void) => unknown): boolean;

/** Stops any listener. */
export declare function detener(): void;

/** The system's Globe-key usage setting, or -1 when it is not set. */
export declare function usoTeclaGlobo(): number;
