// The element that holds the current screen, looked up once.
export const pageRoot = document.getElementById('root');
