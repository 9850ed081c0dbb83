// Stands in for the dashboard when the build has no page of its own yet.
const root = document.getElementById("app");
if (root) root.textContent = "The dashboard page was not part of this build.";
