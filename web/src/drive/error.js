// The one error type of the Drive client: the HTTP status (0 when no answer came) and a text for the user.
export class DriveError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'DriveError';
    this.status = status;
  }
}

export const UNREACHABLE_MESSAGE = "Can't reach Kestovar Drive. Check your connection.";

// The text shown for an error answer, from its status and its parsed body (anything that is not an
// object counts as an empty one).
export function driveErrorMessage(status, body) {
  if (status === 401) return 'Please sign in again.';
  const fields = body && typeof body === 'object' ? body : {};
  const text = [fields.userMessage, fields.message, fields.error].find((value) => value != null);
  return text != null ? String(text) : 'Drive error ' + status;
}
