// Every dialog module that has landed, so that its kind shows.
import "./small";
import "./small.css";
import "../settings/register";
import "../add/register";
