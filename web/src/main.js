import '../styles/base.css';
import '../styles/login.css';
import '../styles/desktop.css';
import '../styles/windows.css';
import '../styles/ui.css';
import '../styles/finder.css';
import '../styles/viewers.css';
import { boot } from './boot.js';

boot();
