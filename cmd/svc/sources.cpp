// The inventory source table of the executable: S3 first, then NetBox.
