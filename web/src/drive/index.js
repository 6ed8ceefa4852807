export { driveApi } from './api.js';
export { notifyDriveChange, onDriveChange } from './changes.js';
export { DriveError } from './error.js';
export { accountHandoffToken } from './handoff.js';
export { driveJson, driveRequest, jsonPost } from './request.js';
export { sha256Hex, uploadFile } from './upload.js';
