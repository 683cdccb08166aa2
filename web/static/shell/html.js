// Tagged-template JSX stand-in shared by every page: html`<div class=${c}>...</div>`.
import { h } from 'preact';
import htm from 'htm';

export const html = htm.bind(h);
