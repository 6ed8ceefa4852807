import { driveApi } from '../drive/index.js';
import { toast } from '../ui/toast.js';
import { errorText } from './content.js';

// Long enough for the browser to have taken the bytes over.
const DOWNLOAD_URL_LIFETIME = 60_000;

export async function downloadItem(node) {
  try {
    const content = await driveApi.download(node.id);
    const url = URL.createObjectURL(content);
    const link = document.createElement('a');
    link.href = url;
    link.download = node.name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_URL_LIFETIME);
    toast(`Downloading ${node.name}`);
  } catch (err) {
    toast(`Download failed: ${errorText(err)}`, true);
  }
}
